import { memo, useEffect, useMemo, useRef, useState } from 'react';
import {
  appOps,
  type Camera,
  type EngineStatus,
  type LiveCamera,
  type LiveEvent,
  type LiveSnapshot,
  type PipelineStatus,
  type Placement,
  type SessionInfo,
} from './app';
import { formatClock, formatMoney } from './format';
import { usePoll } from './poll';
import {
  arrivalDetails,
  arrivalInitials,
  arrivalKeys,
  arrivalName,
  cameraTitle,
  arrivalsToday,
  likeness,
  matchIdentities,
  sendingState,
  arrivals as arrivalsOf,
  camerasTone,
  downloadingText,
  liveFigures,
  liveView,
  poorTone,
  todayFigures,
} from './rules';
import { todayReports } from './shop';
import { checklistHidden, hideChecklist } from './storage';
import { Dot, ErrorLine, HeadOfficeLine, Icon, Tile } from './ui';
import { EngineNote, useEngine } from './engine';

export function LivePage({ session, navigate }: { session: SessionInfo; navigate: (tab: string) => void }) {
  const live = usePoll<LiveSnapshot>(() => appOps.live().then(liveView), 3000);
  const pipeline = usePoll<PipelineStatus>(() => appOps.pipelineStatus(), 5000);
  const engine = useEngine();
  const snap = live.data;
  const fig = liveFigures(snap);
  const cams = snap?.stats?.cameras;
  // Polls that answer unchanged keep their data, so these stay the same objects between arrivals.
  const list = useMemo(() => arrivalsOf(snap?.events), [snap?.events]);
  const keys = useMemo(() => arrivalKeys(list), [list]);
  const fresh = useFresh(list[0]?.ts);
  const gallery = snap?.stats?.gallery;
  const [checklistAway, setChecklistAway] = useState(checklistHidden);
  const linked = !!session.claimed && !session.standalone;
  const names = useNames(linked, list);
  // Cameras by the label staff gave them; asked once a minute.
  const labels = usePoll(() => appOps.cameras().then(cameraLabels), 60_000);
  // Head office's view only on a PC without the engine; a stopped engine here is said as such.
  const headOffice = fig.viewing && engine.where === 'missing';
  const today = arrivalsToday(list, new Date(), engine.status?.since);

  return (
    <div className="page">
      <header className="page-head">
        <h1>Live</h1>
        <p className="muted">
          {headOffice ? 'Your shops, as head office sees them.' : 'Who is in the shop, and whether it is reaching head office.'}
        </p>
      </header>
      {fig.viewing ? <HeadOfficeLine error={live.error} at={live.at} onRetry={live.reload} /> : <ErrorLine error={live.error} />}
      {headOffice && (
        <div className="note">
          <Icon name="cloud" />
          <p>
            <strong>Viewing your shops from here.</strong> This computer is not watching any cameras itself — everything
            below is what your shop PCs reported. To recognise people on this machine, it has to be on the same network
            as a camera.
          </p>
        </div>
      )}
      {!headOffice && <EngineNote what="live" />}
      <StatusStrip status={pipeline.data} count={fig.count} up={fig.up} />
      {!headOffice && linked && <TodayLine />}
      {!fig.viewing && snap && !checklistAway && list.length === 0 && (
        <GettingStarted cameras={cams ?? noCameras} arrivals={list} navigate={navigate} onHide={() => setChecklistAway(true)} />
      )}
      <section className="panel arrivals-panel">
        <div className="panel-head">
          <h2>Who just walked in</h2>
          {list.length > 0 && (
            <span className="muted">{today !== undefined ? `${today} today` : `latest ${Math.min(list.length, 30)}`}</span>
          )}
        </div>
        {list.length === 0 ? (
          <div className="empty">
            <strong>Nobody yet</strong>
            <p className="muted">Customers appear here the moment a camera recognises a face.</p>
          </div>
        ) : (
          <ul className="arrivals">
            {list.slice(0, 30).map((e, i) => (
              <ArrivalCard key={keys[i]} event={e} name={arrivalName(e, names.visitors, names.names)}
                camera={labels.data?.[e.camera_id ?? '']} fresh={i === 0 && fresh} />
            ))}
          </ul>
        )}
      </section>
      <div className="tiles">
        <Tile label="People known" value={gallery?.identities ?? '—'} />
        <Tile label="Sightings" value={gallery?.sightings ?? '—'} />
        <Tile label="Cameras live" value={fig.count ? `${fig.up}/${fig.count}` : '—'} tone={camerasTone(fig.count, fig.up)} />
        <Tile
          label="Faces too poor to use"
          value={fig.count ? `${Math.round(fig.poor * 100)}%` : '—'}
          tone={fig.count ? poorTone(fig.poor) : undefined}
          small={fig.poor > 0.5 ? 'Most visitors are being missed — move the camera' : 'Share of faces below the enrolment gate'}
        />
      </div>
    </div>
  );
}

// Names head office knows for the engine's visitors: its latest arrivals tie the engine's
// identity numbers to its visitors, its customer list gives their names. Both are asked at most
// every 30 seconds and kept while the page lives, so names stay when head office is away.
const knownVisitors = new Map<string, string>();
const knownNames = new Map<string, string>();

function useNames(linked: boolean, list: LiveEvent[]) {
  const [version, setVersion] = useState(0);
  const unnamed = list.some((e) => {
    const id = e.data?.identity_id;
    return id !== undefined && id !== null && !knownVisitors.has(String(id));
  });
  const ask = usePoll(async () => {
    if (!linked) return 0;
    const [got, people] = await Promise.all([appOps.recentArrivals(100), appOps.customers('', 200)]);
    for (const c of people ?? []) if (c.id && c.full_name) knownNames.set(c.id, c.full_name);
    const matched = matchIdentities(list, got ?? [], knownVisitors);
    for (const [k, v] of matched) knownVisitors.set(k, v);
    return knownVisitors.size * 100000 + knownNames.size;
  }, 30_000, [linked, unnamed]);
  useEffect(() => setVersion((v) => v + 1), [ask.data]);
  return useMemo(() => ({ visitors: knownVisitors, names: knownNames, version }), [version]);
}

const noCameras: LiveCamera[] = [];

function cameraLabels(cameras: Camera[] | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  for (const c of cameras ?? []) {
    const id = String(c.remote ? c.camera_id ?? '' : c.id ?? '');
    if (id) out[id] = cameraTitle(c);
  }
  return out;
}

// True for 1.2 s after the newest arrival changes; the first value seen does not count. Worked
// out while drawing, so the new card is drawn highlighted at once rather than in a second pass.
function useFresh(ts: unknown): boolean {
  const [seen, setSeen] = useState<{ ts: unknown; fresh: boolean }>({ ts: undefined, fresh: false });
  if (ts !== undefined && ts !== seen.ts) setSeen({ ts, fresh: seen.ts !== undefined });
  useEffect(() => {
    if (!seen.fresh) return;
    const t = setTimeout(() => setSeen((cur) => (cur === seen ? { ...cur, fresh: false } : cur)), 1200);
    return () => clearTimeout(t);
  }, [seen]);
  return seen.fresh;
}

// Today's figures for the shop from head office, asked once a minute. While head office does
// not answer, the last figures stay with a sentence that says so.
function TodayLine() {
  const today = usePoll(() => todayReports(), 60_000);
  const trouble = <HeadOfficeLine error={today.error} at={today.at} onRetry={today.reload} />;
  if (!today.data) return today.error ? trouble : null;
  const f = todayFigures(today.data.footfall, today.data.sales);
  const n = (v: number, one: string, many: string) => `${v.toLocaleString()} ${v === 1 ? one : many}`;
  return (
    <>
    {trouble}
    <div className="today" role="group" aria-label="Today's figures">
      <strong>Today</strong>{' '}
      <span>{n(f.visitors, 'visitor', 'visitors')}</span>{' '}
      <span>{f.returning.toLocaleString()} returning</span>{' '}
      <span>{n(f.purchasers, 'purchaser', 'purchasers')}</span>{' '}
      <span>{formatMoney(f.revenue, f.currency)} revenue</span>
    </div>
    </>
  );
}

export function StatusStrip({ status, count, up }: {
  status?: PipelineStatus;
  count: number;
  up: number;
}) {
  // When visits began to wait without going down: a queue that only grows means nothing arrives.
  const waiting = useRef<{ since?: number; last: number }>({ last: 0 });
  const queued = Number(status?.queued) || 0;
  if (queued === 0) waiting.current = { last: 0 };
  else if (queued >= waiting.current.last) {
    waiting.current = { since: waiting.current.since ?? Date.now(), last: queued };
  } else waiting.current = { since: Date.now(), last: queued };
  const [, tick] = useState(0);
  useEffect(() => {
    if (!queued) return;
    const t = setInterval(() => tick((n) => n + 1), 5000);
    return () => clearInterval(t);
  }, [queued]);
  if (!status) return null;
  const cams = <span className="strip-end">{up} of {count} cameras</span>;
  if (status.standalone) {
    return (
      <div className="strip">
        <Dot tone="ok" />
        <strong>Running on this PC only</strong>
        <span className="muted">Recognition and customers stay here.</span>
        {cams}
      </div>
    );
  }
  const sending = sendingState(status, waiting.current.since, Date.now());
  return (
    <div className={`strip strip-${sending.state}`} role="group" aria-label="Sending to head office">
      {sending.state === 'sending' ? (
        <span className="tone-text-ok strip-state"><Icon name="cloud" /> Sending to head office</span>
      ) : sending.state === 'waiting' ? (
        <span className="tone-text-warn strip-state"><Icon name="cloudOff" /> Not reaching head office — visits are kept here</span>
      ) : sending.state === 'offline' ? (
        <span className="tone-text-bad strip-state"><Icon name="cloudOff" /> Offline — saving locally</span>
      ) : (
        <span className="muted strip-state"><Dot tone="idle" /> Not linked to head office</span>
      )}
      {queued > 0 && (
        <span className={sending.state === 'offline' || sending.state === 'waiting' ? 'tone-text-warn' : undefined}>{queued} waiting to send</span>
      )}
      {Number(status.images_not_sent) > 0 && (
        <span className="tone-text-warn">
          <Icon name="warning" size={14} /> {status.images_not_sent} {Number(status.images_not_sent) === 1 ? 'visit' : 'visits'} sent without a photo
        </span>
      )}
      {Number(status.dropped) > 0 && (
        <span className="tone-text-bad"><Icon name="warning" size={14} /> {status.dropped} lost — this PC was offline too long</span>
      )}
      {cams}
    </div>
  );
}

// A card is drawn again only when its own event, its name or its freshness changes.
export const ArrivalCard = memo(function ArrivalCard({ event, name: known, camera, fresh }: {
  event: LiveEvent;
  name?: string;
  camera?: string;
  fresh: boolean;
}) {
  const isNew = event.type === 'person.new';
  const name = known || event.data?.label || 'Unrecognised';
  const details = arrivalDetails(event);
  const sim = event.data?.similarity;
  let line = camera || event.camera_id || '';
  if (details.length) line += ` · ${details.join(', ')}`;
  if (!isNew && typeof sim === 'number' && Number.isFinite(sim)) line += ` · match ${sim.toFixed(2)} (${likeness(sim)})`;
  return (
    <li className={`arrival ${isNew ? 'is-new' : 'is-returning'}${fresh ? ' is-fresh' : ''}`}>
      <span className="avatar" aria-hidden="true">{arrivalInitials(name)}</span>
      <div className="arrival-text">
        <div className="arrival-name">{name}</div>
        <div className="muted small">{line}</div>
      </div>
      <div className="arrival-side">
        <span className={`tag ${isNew ? 'tone-ok' : 'tone-idle'}`}>{isNew ? 'new' : 'returning'}</span>
        <span className="muted small">{formatClock(event.ts)}</span>
      </div>
    </li>
  );
}, (a, b) => a.fresh === b.fresh && a.name === b.name && a.camera === b.camera && (a.event === b.event || JSON.stringify(a.event) === JSON.stringify(b.event)));

type StepState = 'done' | 'now' | 'waiting';

export function GettingStarted({ cameras, arrivals, navigate, onHide }: {
  cameras: LiveCamera[];
  arrivals: LiveEvent[];
  navigate: (tab: string) => void;
  onHide?: () => void;
}) {
  const [hidden, setHidden] = useState(checklistHidden);
  const engine = usePoll<EngineStatus>(() => appOps.engineStatus(), 4000);
  const ids = cameras.map((c) => c.camera_id).filter((id): id is string => !!id);
  const key = ids.join('\n');
  const placements = usePoll<Record<string, Placement>>(async () => {
    const out: Record<string, Placement> = {};
    for (const id of ids) {
      try {
        out[id] = await appOps.placementResult(id);
      } catch {
        // an unanswered camera is just not proven yet
      }
    }
    return out;
  }, 10000, [key]);

  if (hidden || arrivals.length > 0) return null;

  const e = engine.data;
  const step1 = !!e?.reachable && !!e?.recognition_model;
  const anyCamera = cameras.length > 0;
  const anyConnected = cameras.some((c) => c.connected === true);
  const step2 = anyCamera && anyConnected;
  const step3 = Object.values(placements.data ?? {}).some((r) => r && !r.running && r.verdict === 'good');
  const s1: StepState = step1 ? 'done' : 'now';
  const s2: StepState = step2 ? 'done' : step1 ? 'now' : 'waiting';
  const s3: StepState = step3 ? 'done' : anyConnected ? 'now' : 'waiting';

  const title1 = step1
    ? 'Recognition ready'
    : e?.progress
      ? downloadingText(e.progress)
      : 'Starting recognition…';
  const title2 = !anyCamera ? 'Add your camera' : !anyConnected ? 'Camera added — not connecting yet' : 'Camera connected';
  const text2 = !anyCamera
    ? 'Corvane can find it on the network; you type only its password.'
    : 'Check its password and stream path under Cameras → Edit.';

  return (
    <section className="panel checklist" aria-label="Getting started">
      <div className="panel-head">
        <h2>Getting started</h2>
        <button className="btn small" onClick={() => { hideChecklist(); setHidden(true); onHide?.(); }}>Hide</button>
      </div>
      <ol className="steps">
        <Step n={1} state={s1} title={title1}
          text="First start downloads about 275 MB of recognition models. A few minutes on a normal connection; nothing to do meanwhile." />
        <Step n={2} state={s2} title={title2} text={text2}
          button={!anyCamera ? { label: 'Add camera', go: () => navigate('cameras') } : undefined} />
        <Step n={3} state={s3} title={step3 ? 'Camera proven — it can recognise faces' : 'Walk past the camera'}
          text="Run Check placement and walk past like a customer for 25 seconds. Only a “good” verdict means it will recognise people."
          button={s3 === 'now' ? { label: 'Check placement', go: () => navigate('cameras') } : undefined} />
      </ol>
      <p className="muted small">The moment a customer is recognised, this list goes away.</p>
    </section>
  );
}

function Step({ n, state, title, text, button }: {
  n: number;
  state: StepState;
  title: string;
  text: string;
  button?: { label: string; go: () => void };
}) {
  return (
    <li className={`step step-${state}`} aria-current={state === 'now' ? 'step' : undefined}>
      <span className="step-mark" aria-hidden="true">{state === 'done' ? <Icon name="check" size={14} /> : n}</span>
      <div className="step-body">
        <div className="step-title">{title}</div>
        {state !== 'done' && <div className="muted small">{text}</div>}
      </div>
      {button && <button className="btn small primary" onClick={button.go}>{button.label}</button>}
    </li>
  );
}
