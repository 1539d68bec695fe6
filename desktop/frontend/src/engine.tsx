import { createContext, useContext, useState, type ReactNode } from 'react';
import { appOps, errorText, type EngineStatus } from './app';
import { usePoll } from './poll';
import { engineControl, engineWhere, type EngineWhere } from './rules';
import { useDialogs } from './ui';

export interface Engine {
  status: EngineStatus | undefined;
  where: EngineWhere;
  busy: boolean;
  canControl: boolean;
  note: string;
  start: () => Promise<void>;
  stop: () => Promise<void>;
}

const EngineContext = createContext<Engine | undefined>(undefined);

// One poll of the engine's status for the sidebar and the views that depend on it.
export function EngineProvider({ children }: { children: ReactNode }) {
  const poll = usePoll<EngineStatus>(() => appOps.engineStatus(), 5000);
  const [busy, setBusy] = useState(false);
  const dialogs = useDialogs();
  const control = engineControl(poll.data);

  const act = async (op: () => Promise<EngineStatus>) => {
    setBusy(true);
    try {
      await op();
    } catch (err) {
      await dialogs.alert(errorText(err));
    } finally {
      setBusy(false);
      poll.reload();
    }
  };

  const value: Engine = {
    status: poll.data,
    where: engineWhere(poll.data),
    busy,
    canControl: control.can,
    note: control.note,
    start: () => act(appOps.startEngine),
    stop: async () => {
      const yes = await dialogs.confirm(
        'Stop recognition on this PC? The cameras stop being watched, nobody is recognised and no visits reach ' +
          'head office until you press Start again.',
        'Stop recognition',
      );
      if (yes) await act(appOps.stopEngine);
    },
  };
  return <EngineContext.Provider value={value}>{children}</EngineContext.Provider>;
}

export function useEngine(): Engine {
  const e = useContext(EngineContext);
  if (!e) throw new Error('useEngine outside EngineProvider');
  return e;
}

// What the Live and Cameras views say when this PC's engine is not answering.
export function EngineNote({ what }: { what: 'live' | 'cameras' }) {
  const e = useEngine();
  let text: string;
  switch (e.where) {
    case 'stopped':
      text = what === 'live'
        ? 'Recognition is stopped on this PC. Nobody is recognised here until it is started again; below is what head office last recorded.'
        : 'Recognition is stopped on this PC, so its cameras cannot be added, changed or checked until it is started again. Below is what head office last heard from them.';
      break;
    case 'starting':
      text = 'Recognition is starting on this PC. This takes a minute or two; the first start also downloads its models.';
      break;
    case 'failing':
      text = 'Recognition on this PC has stopped because of a problem and is trying again by itself. The box at the bottom left says what went wrong.';
      break;
    case 'elsewhere':
      text = e.note || 'Recognition on this PC is run by another Corvane program.';
      break;
    default:
      return null;
  }
  return (
    <div className="note tone-note-warn" role="status">
      <p>
        <strong>Not recognising anyone on this PC right now.</strong> {text}
      </p>
      {e.where === 'stopped' && (
        e.canControl ? (
          <button className="btn primary" disabled={e.busy} onClick={() => void e.start()}>Start recognition</button>
        ) : (
          <p className="muted small">{e.note}</p>
        )
      )}
    </div>
  );
}
