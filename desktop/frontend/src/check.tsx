import { useCallback, useEffect, useRef, useState } from 'react';
import { appOps, errorText, type PcReport } from './app';
import { formatDayTime } from './format';
import { checkSummary, checkTone, plainFound } from './rules';
import { Dot, ErrorLine, Icon, Pill, Spinner } from './ui';

// Puts `text` on the clipboard: the asynchronous clipboard where the view offers it, else the
// older copy command on a selected text box (both need the click that called this).
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // Refused: try the copy command below.
  }
  const box = document.createElement('textarea');
  box.value = text;
  box.setAttribute('readonly', '');
  box.style.position = 'fixed';
  box.style.opacity = '0';
  document.body.appendChild(box);
  box.select();
  const copied = document.execCommand('copy');
  box.remove();
  if (!copied) throw new Error('The report could not be copied. Try again; if it still fails, send support a picture of this page.');
}

const verdictWords: Record<string, string> = { ok: 'OK', warning: 'Warning', failed: 'Failed', skipped: 'Skipped' };

export function CheckPage({ onBack }: { onBack?: () => void }) {
  const [report, setReport] = useState<PcReport | undefined>();
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState<string | undefined>();
  const [copied, setCopied] = useState<{ ok: boolean; text: string } | undefined>();
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);

  const run = useCallback(() => {
    setBusy(true);
    setError(undefined);
    setCopied(undefined);
    appOps.checkPC().then(
      (r) => alive.current && setReport(r),
      (err) => alive.current && setError(errorText(err)),
    ).finally(() => alive.current && setBusy(false));
  }, []);
  useEffect(run, [run]);

  const copy = async () => {
    if (!report?.text) return;
    try {
      await copyText(report.text);
      setCopied({ ok: true, text: 'Copied. Paste the report into your message to support.' });
    } catch (err) {
      setCopied({ ok: false, text: `Not copied. ${errorText(err)}` });
    }
  };

  const checks = report?.checks ?? [];
  const summary = checkSummary(checks);
  return (
    <div className="page">
      <header className="page-head row between">
        <div>
          <h1>Check this PC</h1>
          <p className="muted">
            The questions support asks when visits stop arriving, answered for this PC
            {report?.at ? ` at ${formatDayTime(report.at)}` : ''}.
          </p>
        </div>
        <div className="row">
          {onBack && <button className="btn" onClick={onBack}>Back</button>}
          <button className="btn" disabled={busy} onClick={run}>Check again</button>
          <button className="btn primary" disabled={busy || !report?.text} onClick={() => void copy()}>Copy report</button>
        </div>
      </header>
      <ErrorLine error={error} />
      <div className={`copy-note${copied ? (copied.ok ? ' tone-text-ok' : ' tone-text-bad') : ''}`} role="status">
        {copied && <><Icon name={copied.ok ? 'check' : 'warning'} size={16} /> {copied.text}</>}
      </div>
      {busy ? (
        <div className="row muted pc-check-busy" role="status"><Spinner /> Checking… this takes a few seconds.</div>
      ) : (
        checks.length > 0 && (
          <div className={`verdict tone-${summary.tone}`} role="status">
            <div className="verdict-head">
              <Icon name={summary.tone === 'ok' ? 'check' : 'warning'} />
              <strong>{summary.text}</strong>
            </div>
          </div>
        )
      )}
      {!busy && checks.length > 0 && (
        <ul className="pc-check-list" aria-label="Checks">
          {checks.map((c) => {
            const tone = checkTone(c.verdict);
            return (
              <li key={c.name} className={`pc-check tone-${tone}`} data-verdict={c.verdict}>
                <div className="pc-check-head">
                  <Dot tone={tone} />
                  <strong className="pc-check-name">{c.name}</strong>
                  <Pill tone={tone}>{verdictWords[c.verdict] ?? c.verdict}</Pill>
                </div>
                <div className="pc-check-found wrap-anywhere">{plainFound(c.found)}</div>
                {c.advice && <div className="pc-check-advice">{c.advice}</div>}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
