import { useEffect, useRef, useState, type FormEvent } from 'react';
import { appOps, errorText, type SessionInfo, type Turn } from './app';
import { greeting, isSignedOutError, suggestedQuestions } from './rules';
import { Mark } from './ui';

const quickHelp: [string, string][] = [
  ['Adding a camera', 'Cameras → Add camera. The address is on a label on the camera; pick the make and the stream path fills itself in. Test, then save.'],
  ['Proving it works', 'Press Check placement and walk past the camera like a customer for 25 seconds. Only “good” means it can recognise faces — otherwise move it to head height, facing the way people approach.'],
  ['Nothing showing on Live', 'Check the camera is Connected and Proven. A camera aimed from above or the side streams fine and recognises nobody.'],
  ['Linking to head office later', 'Use the link button at the bottom of the sidebar and type an installation code from head office. Nothing recorded here is lost.'],
];

export function AssistantPanel({ session, onClose }: { session: SessionInfo; onClose: () => void }) {
  const standalone = !!session.standalone;
  const [turns, setTurns] = useState<Turn[]>([]);
  const [input, setInput] = useState('');
  const [asking, setAsking] = useState(false);
  const [notice, setNotice] = useState<string | undefined>();
  const end = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLInputElement>(null);
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);

  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: 'smooth', block: 'end' });
  }, [turns, asking, notice]);

  const ask = async (raw: string) => {
    const text = raw.trim();
    if (!text || asking || standalone) return;
    const history: Turn[] = [...turns, { role: 'user', text }];
    setTurns(history);
    setNotice(undefined);
    setInput('');
    setAsking(true);
    try {
      const answer = await appOps.ask(history.map((t) => ({ role: t.role, text: t.text })));
      if (!alive.current) return;
      setTurns([...history, { role: 'assistant', text: answer?.text ?? '', used: answer?.used ?? [] }]);
    } catch (err) {
      if (!alive.current) return;
      const msg = errorText(err);
      // The failed question leaves the conversation, so it is never sent again as history.
      setTurns(turns);
      setInput(text);
      setNotice(
        isSignedOutError(msg)
          ? 'You’re signed out of head office, so I can’t look anything up. Sign in again and ask me once more.'
          : msg,
      );
    } finally {
      if (alive.current) {
        setAsking(false);
        box.current?.focus();
      }
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    void ask(input);
  };

  const place = session.site_name || 'this shop';

  return (
    <aside className="assistant" aria-label="Veska">
      <div className="assistant-head">
        <Mark size={30} />
        <div className="grow">
          <div className="assistant-name">Veska</div>
          <div className="muted small">Your Corvane buddy — knows your cameras, your customers and your numbers.</div>
        </div>
        <button className="icon-btn" aria-label="Close Veska" title="Close" onClick={onClose}>✕</button>
      </div>
      <div className="assistant-body">
        {standalone && (
          <div className="note small">
            <div>
              <strong>This PC runs on its own</strong>
              <p className="muted">Veska lives at head office. Link this PC to a shop to talk to her; the basics are below.</p>
            </div>
          </div>
        )}
        {turns.length === 0 && (
          <>
            <div className="bubble bubble-assistant">
              {greeting(new Date(), session.user?.full_name)} Ask me anything about {place} — what’s happening now, or
              how to set something up.
            </div>
            <div className="suggestions">
              {suggestedQuestions.map((q) => (
                <button key={q} className="btn small" disabled={asking || standalone} onClick={() => ask(q)}>{q}</button>
              ))}
            </div>
            {standalone && (
              <dl className="quick-help">
                {quickHelp.map(([term, text]) => (
                  <div key={term}><dt>{term}</dt><dd>{text}</dd></div>
                ))}
              </dl>
            )}
          </>
        )}
        <div className="turns" aria-live="polite">
          {turns.map((t, i) => (
            <div key={i} className={`bubble bubble-${t.role}`}>
              <div className="bubble-text">{t.text}</div>
              {t.role === 'assistant' && !!t.used?.length && (
                <div className="muted small">Looked at: {t.used.join(', ')}</div>
              )}
            </div>
          ))}
          {notice && <div className="bubble bubble-assistant bubble-error" role="alert">{notice}</div>}
          {asking && <div className="bubble bubble-assistant thinking" aria-label="Thinking"><span /><span /><span /></div>}
          <div ref={end} />
        </div>
      </div>
      <form className="assistant-input" onSubmit={submit}>
        <input ref={box} aria-label="Question for Veska" disabled={standalone}
          placeholder={standalone ? 'Link this PC to head office to talk to Veska' : 'Ask Veska…'}
          value={input} onChange={(e) => setInput(e.target.value)} />
        <button className="btn primary" type="submit" disabled={asking || standalone || input.trim() === ''}>Ask</button>
      </form>
    </aside>
  );
}
