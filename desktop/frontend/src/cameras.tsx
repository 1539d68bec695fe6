import { useEffect, useRef, useState, type FormEvent } from 'react';
import { appOps, errorText, type Camera, type Discovery, type LiveEvent, type Placement, type TestResult } from './app';
import { usePoll } from './poll';
import {
  arrivals,
  cameraMakes,
  cameraPill,
  cameraRecord,
  cameraTitle,
  isRemoteList,
  testAdvice,
  jpegData,
  makeById,
  newCamera,
  pathForMake,
  placementProgress,
  proof,
  qualityLine,
  safePicture,
  startForm,
  testSummary,
  verdictTone,
  WEBCAM,
  type CameraForm,
} from './rules';
import { ErrorLine, Icon, Pill, Sheet, Spinner, useDialogs } from './ui';
import { EngineNote, useEngine } from './engine';

// Recognitions per camera among the engine's latest events.
function recognisedBy(events: LiveEvent[] | undefined): Record<string, number> {
  const out: Record<string, number> = {};
  for (const e of arrivals(events)) if (e.camera_id) out[e.camera_id] = (out[e.camera_id] ?? 0) + 1;
  return out;
}

export function CamerasPage() {
  const list = usePoll<Camera[]>(() => appOps.cameras(), 8000);
  const cameras = list.data ?? [];
  const remote = isRemoteList(cameras);
  const engine = useEngine();
  // Head office's list stands in for this PC's own only on a PC without the engine; otherwise
  // this PC's engine is down and its cameras wait for it.
  const headOffice = remote && engine.where === 'missing';
  const localDown = remote && !headOffice;
  const recent = usePoll(() => appOps.live().then((l) => recognisedBy(l.events)), 15000);
  const [streams, setStreams] = useState<Record<string, string>>({});
  const asked = useRef(new Set<string>());
  const [watched, setWatched] = useState<{ id: string; url: string } | undefined>();
  const [editing, setEditing] = useState<Camera | undefined>();
  const [placing, setPlacing] = useState<Camera | undefined>();
  const dialogs = useDialogs();

  const mounted = useRef(true);
  useEffect(() => () => { mounted.current = false; }, []);

  // Stream addresses of this PC's cameras, asked once each, one after the other.
  useEffect(() => {
    if (remote) return;
    const todo = cameras.map((c) => c.id).filter((id): id is string => !!id && !asked.current.has(id));
    if (!todo.length) return;
    todo.forEach((id) => asked.current.add(id));
    void (async () => {
      for (const id of todo) {
        let url = '';
        try {
          url = await appOps.streamURL(id);
        } catch {
          url = '';
        }
        if (!mounted.current) return;
        setStreams((m) => ({ ...m, [id]: typeof url === 'string' ? url : '' }));
      }
    })();
  }, [cameras, remote]);

  const watch = async (c: Camera) => {
    const id = c.id ?? '';
    if (watched?.id === id) {
      setWatched(undefined);
      return;
    }
    setWatched({ id, url: '' });
    let url = '';
    try {
      url = await appOps.remoteStreamURL(id);
    } catch {
      url = '';
    }
    setWatched((w) => (w?.id === id ? { id, url: typeof url === 'string' ? url : '' } : w));
  };

  const remove = async (c: Camera) => {
    const id = c.id ?? '';
    if (!(await dialogs.confirm(`Remove ${cameraTitle(c)}? Recognition from it stops immediately.`, 'Remove'))) return;
    try {
      await appOps.deleteCamera(id);
    } catch (err) {
      await dialogs.alert(errorText(err));
    }
    list.reload();
  };

  return (
    <div className="page">
      <header className="page-head row between">
        <div>
          <h1>Cameras</h1>
          <p className="muted">
            {headOffice
              ? 'The cameras across your shops, as the shop computers last reported them.'
              : 'Add a camera, then prove it can see faces with a walk-past. Only then is it working.'}
          </p>
        </div>
        {!headOffice && (
          <button className="btn primary" disabled={localDown} aria-describedby={localDown ? 'cameras-engine-note' : undefined}
            onClick={() => setEditing({})}>Add camera</button>
        )}
      </header>
      {headOffice && (
        <div className="note">
          <Icon name="cloud" />
          <p>
            <strong>Viewing your shops from here.</strong> These cameras are wired to the shop computers, so they are
            set up and checked there. Each tile shows that camera's most recent frame; <strong>Watch live</strong> asks
            the shop computer to send video for as long as you are looking.
          </p>
        </div>
      )}
      {localDown && <div id="cameras-engine-note"><EngineNote what="cameras" /></div>}
      <ErrorLine error={list.error} />
      {list.data && cameras.length === 0 ? (
        <div className="empty panel">
          <strong>No cameras yet</strong>
          <p className="muted">Add the camera by its address. Most cameras print it on a label underneath, or show it in their own app.</p>
          <button className="btn primary" onClick={() => setEditing({})}>Add your first camera</button>
        </div>
      ) : (
        <div className="camera-grid">
          {cameras.map((c, i) => (
            <CameraCard
              key={c.id ?? i}
              camera={c}
              remote={remote}
              canWatch={headOffice}
              recognised={recent.data?.[String(c.id)] ?? 0}
              stream={remote ? (watched?.id === c.id ? watched?.url : undefined) : streams[c.id ?? '']}
              watched={remote && watched?.id === c.id}
              onWatch={() => watch(c)}
              onEdit={() => setEditing(c)}
              onRemove={() => remove(c)}
              onPlace={() => setPlacing(c)}
            />
          ))}
        </div>
      )}
      {editing && (
        <CameraSheet
          camera={editing}
          others={cameras}
          onClose={() => setEditing(undefined)}
          onSaved={() => {
            setEditing(undefined);
            list.reload();
          }}
        />
      )}
      {placing !== undefined && <PlacementSheet id={placing.id ?? ''} title={cameraTitle(placing)} onClose={() => setPlacing(undefined)} />}
    </div>
  );
}

export function CameraCard({ camera: c, remote, canWatch = remote, recognised = 0, stream, watched, onWatch, onEdit, onRemove, onPlace }: {
  camera: Camera;
  remote: boolean;
  canWatch?: boolean;
  recognised?: number;
  stream?: string;
  watched: boolean;
  onWatch: () => void;
  onEdit: () => void;
  onRemove: () => void;
  onPlace: () => void;
}) {
  const pill = cameraPill(c, remote);
  const placement = usePoll<Placement | undefined>(
    () => (remote ? Promise.resolve(undefined) : appOps.placementResult(c.id ?? '')),
    remote ? 0 : 15000,
    [c.id, remote],
  );
  const p = proof(placement.data, recognised);
  const [broken, setBroken] = useState('');
  const picture = safePicture(stream) || (c.snapshot?.available ? safePicture(c.snapshot.url) : '');
  const title = cameraTitle(c);
  const where = remote
    ? c.site || c.site_slug || ''
    : `${c.host || c.url || ''}${c.path ? ` · ${c.path}` : ''}`;

  let remoteNote = '';
  if (remote) {
    if (!canWatch) remoteNote = c.snapshot?.available ? 'Last picture this PC sent to head office.' : 'No picture while recognition is stopped.';
    else if (c.state_note) remoteNote = c.state_note;
    else if (watched) remoteNote = 'Live from the shop computer. It uploads only while you watch.';
    else if (c.snapshot?.available) remoteNote = 'Last picture from the shop computer. Watch live to see it now.';
    else remoteNote = c.snapshot?.reason || 'No picture yet from the shop computer.';
  }

  return (
    <article className="camera-card" aria-label={title}>
      <div className="camera-picture">
        {picture && broken !== picture ? (
          <img src={picture} alt={`Picture from ${title}`} onError={() => setBroken(picture)} />
        ) : (
          <div className="picture-placeholder"><Icon name="camera" size={32} /></div>
        )}
        <Pill tone={pill.tone}>{pill.text}</Pill>
        {remote && canWatch && (
          <button className="btn small watch-btn" onClick={onWatch}>{watched ? 'Stop watching' : 'Watch live'}</button>
        )}
      </div>
      <div className="camera-body">
        <div className="camera-title">{title}</div>
        {!remote && c.label && c.id && c.label !== c.id && <div className="muted small">Name: <span className="mono">{c.id}</span></div>}
        <div className="mono muted small ellipsis">{where}</div>
        {remote ? (
          <div className="proof-row"><span className="muted small">{remoteNote}</span></div>
        ) : (
          <>
            <div className="proof-row">
              <span className={`tag tone-${p.proven ? 'ok' : p.tag === 'Not proven' ? 'bad' : 'idle'}`}>{p.tag}</span>
              <span className="muted small">{p.text}</span>
              <button className={`btn small${p.proven ? '' : ' primary'}`} onClick={onPlace}>
                {p.proven ? 'Check again' : 'Check placement'}
              </button>
            </div>
            <div className="row">
              <button className="btn small" onClick={onEdit}>Edit</button>
              <button className="btn small" onClick={onRemove}>Remove</button>
            </div>
          </>
        )}
      </div>
    </article>
  );
}

export function CameraSheet({ camera, others = [], onClose, onSaved }: {
  camera: Camera;
  others?: Camera[];
  onClose: () => void;
  onSaved: () => void;
}) {
  const isNew = !camera.id;
  const [form, setForm] = useState<CameraForm>(() => startForm(camera));
  const [make, setMake] = useState(() =>
    isNew ? cameraMakes[0].id : camera.webcam !== undefined && camera.webcam !== null ? WEBCAM.id : 'manual',
  );
  const [webcamNo, setWebcamNo] = useState(() =>
    camera.webcam !== undefined && camera.webcam !== null ? String(camera.webcam) : '0',
  );
  const [test, setTest] = useState<TestResult | undefined>();
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [finding, setFinding] = useState(false);
  const [found, setFound] = useState<Discovery | undefined>();
  const [opened] = useState(() => JSON.stringify({ form, make, webcamNo }));
  const unsaved = JSON.stringify({ form, make, webcamNo }) !== opened;
  const webcam = make === WEBCAM.id;
  const str = (k: string) => (form[k] === undefined || form[k] === null ? '' : String(form[k]));
  const set = (k: string, v: string) => setForm((f) => ({ ...f, [k]: v }));
  const hasAddress = str('host').trim() !== '' || str('url').trim() !== '';
  const busy = testing || saving;
  const canTest = !busy && (webcam || hasAddress);
  const canSave = !busy && str('id').trim() !== '' && (webcam || hasAddress);

  const chooseMake = (id: string) => {
    setMake(id);
    if (id === WEBCAM.id) {
      setTest(undefined);
      return;
    }
    setForm((f) => ({ ...f, path: pathForMake(id, String(f.path ?? '')) }));
  };

  const record = () => cameraRecord(form, webcam, webcamNo);
  // The result appears below the fold, under the button bar: bring it into view.
  const resultBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (test) resultBox.current?.scrollIntoView({ block: 'center', behavior: 'smooth' });
  }, [test]);

  const runTest = async () => {
    setTesting(true);
    setError(undefined);
    try {
      setTest(await appOps.testCamera(record()));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setTesting(false);
    }
  };

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (!canSave) return;
    setSaving(true);
    setError(undefined);
    try {
      await appOps.saveCamera(isNew ? '' : String(camera.id), record());
      onSaved();
    } catch (err) {
      setError(errorText(err));
      setSaving(false);
    }
  };

  const discover = async () => {
    setFinding(true);
    setError(undefined);
    try {
      setFound(await appOps.discoverCameras());
    } catch (err) {
      setError(errorText(err));
    } finally {
      setFinding(false);
    }
  };

  const pick = (host: string, makeId?: string) => {
    setForm((f) => ({
      ...f,
      host,
      path: makeId ? pathForMake(makeId, String(f.path ?? '')) : f.path,
    }));
    if (makeId) setMake(makeById(makeId).id);
    setTest(undefined);
  };

  const found_ = found?.cameras ?? [];
  const addedAt = (host: string | undefined) => others.find((o) => host && (o.host === host || String(o.url ?? '').includes(`//${host}`)));
  const heading = isNew ? 'Add a camera' : `Edit ${cameraTitle(camera)}`;
  const preview = test?.ok ? jpegData(test.snapshot) : '';

  return (
    <Sheet label={heading} unsaved={unsaved} onClose={onClose}>
      <form className="sheet-body" onSubmit={save}>
        <div className="sheet-head">
          <h2>{heading}</h2>
          <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>✕</button>
        </div>
        <p className="muted">
          Three things from the camera: its address, its make, and its password. Test before you save — a wrong
          address is the most common mistake.
        </p>
        <ErrorLine error={error} />

        {isNew && !webcam && (
          <section className="section">
            <h3>Find it</h3>
            {finding ? (
              <p className="muted"><Spinner /> Looking on the network… a few seconds.</p>
            ) : !found ? (
              <>
                <p className="muted">Corvane can look for cameras on this shop’s network.</p>
                <button type="button" className="btn" onClick={discover}>Find cameras on this network</button>
              </>
            ) : found_.length === 0 ? (
              <>
                <p className="muted">
                  Nothing answered on {found.networks?.length ? found.networks.join(', ') : 'this network'}. The camera
                  may be on a different network, switched off, or not yet connected — check its cable and power, then
                  try again. You can still type its address below.
                </p>
                <button type="button" className="btn" onClick={discover}>Try again</button>
              </>
            ) : (
              <ul className="found">
                {found_.map((d, i) => {
                  const added = addedAt(d.host);
                  return (
                  <li key={`${d.host}-${i}`}>
                    <button type="button" className={`found-row${d.host === str('host') ? ' picked' : ''}`}
                      aria-pressed={d.host === str('host')} onClick={() => pick(d.host ?? '', d.make)}>
                      <span className="mono">{d.host}</span>
                      <span className="muted">{d.name || (d.rtsp ? 'Streams video (RTSP)' : 'Answers ONVIF')}</span>
                      {added && <span className="tag tone-ok">Already added as {cameraTitle(added)}</span>}
                      {d.make && <span className="tag tone-idle">{makeById(d.make).label}</span>}
                      {d.host === str('host') && <Icon name="check" size={16} />}
                    </button>
                  </li>
                  );
                })}
                <li><button type="button" className="btn small" onClick={discover}>Scan again</button></li>
              </ul>
            )}
          </section>
        )}

        <section className="section">
          <h3>The camera</h3>
          <div className="field"><label>
            <span>Label</span>
            <input autoFocus={isNew} placeholder="e.g. Front door" value={str('label')} onChange={(e) => set('label', e.target.value)} /></label>
<small className="muted">What staff call this camera. Shown everywhere; change it whenever you like.</small>
          </div>
          {isNew ? (
            <div className="field"><label>
              <span>Name</span>
              <input required placeholder="e.g. entrance" value={str('id')} onChange={(e) => set('id', e.target.value)} /></label>
<small className="muted">Short, no spaces. The camera’s fixed name in reports; it cannot be changed later.</small>
            </div>
          ) : (
            <p className="muted small">Fixed name: <span className="mono">{String(camera.id)}</span></p>
          )}
          {webcam ? (
            <div className="field"><label>
              <span>Camera number</span>
              <input inputMode="numeric" value={webcamNo} onChange={(e) => { setWebcamNo(e.target.value); setTest(undefined); }} /></label>
<small className="muted">0 is the built-in camera. Try 1 if a second one is plugged in.</small>
            </div>
          ) : (
            <div className="row fields">
              <div className="field grow"><label>
                <span>Address</span>
                <input autoFocus={!isNew} placeholder="e.g. 192.168.1.20" value={str('host')} onChange={(e) => set('host', e.target.value)} /></label>
<small className="muted">On a label on the camera, or in its own app under “network”.</small>
              </div>
              <label className="field port">
                <span>Port</span>
                <input type="number" min={1} max={65535} value={str('port')} onChange={(e) => set('port', e.target.value)} />
              </label>
            </div>
          )}
        </section>

        <section className="section">
          <h3>The stream</h3>
          <div className="field"><label>
            <span>Make of camera</span>
            <select value={make} onChange={(e) => chooseMake(e.target.value)}>
              {cameraMakes.map((m) => <option key={m.id} value={m.id}>{m.label}</option>)}
              <option value={WEBCAM.id}>{WEBCAM.label}</option>
            </select></label>
<small className="muted">
              {webcam
                ? 'Recognition runs on this computer’s built-in or plugged-in camera. Nothing on the network is involved.'
                : makeById(make).note}
            </small>
          </div>
          {!webcam && (
            <div className="field"><label>
              <span>Stream path</span>
              <input className="mono" placeholder="e.g. /Streaming/Channels/101" value={str('path')} onChange={(e) => set('path', e.target.value)} /></label>
<small className="muted">Filled in from the make. Change it only if the camera’s own app says something else.</small>
            </div>
          )}
        </section>

        {!webcam && (
          <section className="section">
            <h3>Sign-in to the camera</h3>
            <div className="row fields">
              <label className="field grow">
                <span>Username</span>
                <input name="rtsp-account" autoComplete="off" placeholder="e.g. admin" value={str('username')}
                  onChange={(e) => set('username', e.target.value)} />
              </label>
              <label className="field grow">
                <span>Password</span>
                <input type="password" name="rtsp-secret" autoComplete="new-password"
                  placeholder={camera.has_password ? '(unchanged)' : undefined} value={str('password')}
                  onChange={(e) => set('password', e.target.value)} />
              </label>
            </div>
          </section>
        )}

        {test && (
          <div ref={resultBox} className={`test-result ${test.ok ? 'tone-ok' : 'tone-bad'}`} role="status">
            <strong>{testSummary(test)}</strong>
            {!test.ok && testAdvice(test.error) && <div>{testAdvice(test.error)}</div>}
            {!test.ok && test.error && <div className="small muted wrap-anywhere">The camera said: {test.error}</div>}
            {preview && <img className="preview" src={preview} alt="Test picture from the camera" />}
          </div>
        )}

        <div className="row end sheet-actions">
          <button type="button" className="btn" disabled={!canTest} onClick={runTest}>
            {testing ? 'Connecting…' : 'Test connection'}
          </button>
          <button type="submit" className="btn primary" disabled={!canSave}>
            {saving ? 'Saving…' : isNew ? 'Add camera' : 'Save changes'}
          </button>
        </div>
      </form>
    </Sheet>
  );
}

interface PlacementState extends Placement {
  failed?: boolean;
}

const starting: PlacementState = { verdict: 'starting', advice: [] };

export const COUNTDOWN_SECONDS = 3;

export function PlacementSheet({ id, title = id, onClose }: { id: string; title?: string; onClose: () => void }) {
  const [state, setState] = useState<PlacementState>(starting);
  const [error, setError] = useState<string | undefined>();
  const [round, setRound] = useState(0);
  // A few seconds to get to the door before the camera starts watching.
  const [count, setCount] = useState<number | undefined>(COUNTDOWN_SECONDS);

  useEffect(() => {
    if (count === undefined || count <= 0) return;
    const t = setTimeout(() => setCount((n) => (n === undefined ? n : n - 1)), 1000);
    return () => clearTimeout(t);
  }, [count]);

  useEffect(() => {
    if (count !== 0) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    setState(starting);
    setError(undefined);
    const poll = async () => {
      try {
        const r = await appOps.placementResult(id);
        if (!alive) return;
        setState(r ?? {});
        setError(undefined);
        if (!r?.running) return;
      } catch (err) {
        if (!alive) return;
        setError(errorText(err));
      }
      timer = setTimeout(poll, 1000);
    };
    (async () => {
      try {
        const r = await appOps.startPlacement(id, 25);
        if (!alive) return;
        setState(r ?? {});
      } catch (err) {
        // Without a started check there is nothing to wait for: let them close or try again.
        if (alive) {
          setError(errorText(err));
          setState({ ...starting, failed: true });
        }
        return;
      }
      timer = setTimeout(poll, 1000);
    })();
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
    };
  }, [id, round, count]);

  const busy = !state.failed && (!!state.running || state.verdict === 'starting');
  const tone = busy ? 'idle' : verdictTone(state.verdict);
  const quality = qualityLine(state);

  if (count !== 0) {
    return (
      <Sheet label={`Check placement · ${title}`} onClose={onClose}>
        <div className="sheet-body">
          <div className="sheet-head">
            <h2>Check placement · {title}</h2>
            <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>✕</button>
          </div>
          <p>Get ready to walk past the camera the way a customer would.</p>
          <div className="countdown" role="timer" aria-live="assertive">
            {count === undefined ? 'Cancelled' : `Starting in ${count}…`}
          </div>
          <div className="row end sheet-actions">
            {count === undefined ? (
              <>
                <button className="btn" onClick={onClose}>Close</button>
                <button className="btn primary" onClick={() => setCount(COUNTDOWN_SECONDS)}>Start the check</button>
              </>
            ) : (
              <button className="btn" autoFocus onClick={() => setCount(undefined)}>Cancel</button>
            )}
          </div>
        </div>
      </Sheet>
    );
  }

  return (
    <Sheet label={`Check placement · ${title}`} onClose={onClose}>
      <div className="sheet-body">
        <div className="sheet-head">
          <h2>Check placement · {title}</h2>
          <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>✕</button>
        </div>
        <ErrorLine error={error} />
        <ol className="steps">
          <li className={`step step-${busy ? 'now' : 'done'}`}>
            <span className="step-mark" aria-hidden="true">1</span>
            <div className="step-body">
              <div className="step-title">Walk past the camera</div>
              <div className="muted small">
                The way a customer would — in through the door, not looking at the lens. Two or three times, for
                about 25 seconds.
              </div>
              {busy && (
                <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100}
                  aria-valuenow={Math.round(placementProgress(state))}>
                  <div style={{ width: `${placementProgress(state)}%` }} />
                </div>
              )}
            </div>
          </li>
          <li className={`step step-${busy ? 'waiting' : 'now'}`}>
            <span className="step-mark" aria-hidden="true">2</span>
            <div className="step-body">
              <div className="step-title">Corvane judges what it saw</div>
              <div className="muted small">
                Not “were the frames sharp”, but “did a person walking past produce a face worth recognising”.
              </div>
            </div>
          </li>
        </ol>
        <div className={`verdict tone-${tone}`} role="status">
          <div className="verdict-head">
            {busy ? <Spinner /> : tone === 'ok' ? <Icon name="check" /> : <Icon name="warning" />}
            <strong>{state.headline || 'Watching…'}</strong>
          </div>
          {!!state.advice?.length && (
            <ul className="advice">{state.advice.map((a, i) => <li key={i}>{a}</li>)}</ul>
          )}
          {quality && <div className="small">{quality}</div>}
        </div>
        {!busy && (
          <div className="row end sheet-actions">
            <button className="btn" onClick={onClose}>Close</button>
            <button className="btn primary" autoFocus onClick={() => { setCount(COUNTDOWN_SECONDS); setRound((r) => r + 1); }}>Run again</button>
          </div>
        )}
      </div>
    </Sheet>
  );
}

export { newCamera };
