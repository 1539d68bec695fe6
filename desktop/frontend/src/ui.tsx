import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { createPortal } from 'react-dom';
import { headOfficeTrouble, type Tone } from './rules';

// Our mark: a ring opening towards a dot, a door with someone coming through.
export function Mark({ size = 32 }: { size?: number }) {
  return (
    <svg className="mark" width={size} height={size} viewBox="0 0 32 32" aria-hidden="true">
      <rect width="32" height="32" rx="8" fill="#17232B" />
      <path d="M22.5 9.5a9 9 0 1 0 0 13" fill="none" stroke="#40C4DC" strokeWidth="3" strokeLinecap="round" />
      <circle cx="20" cy="16" r="3" fill="#ECF3F7" />
    </svg>
  );
}

const paths: Record<string, ReactNode> = {
  cloud: <path d="M7 18h10a4 4 0 0 0 .5-7.97A6 6 0 0 0 6 11a3.5 3.5 0 0 0 1 7z" />,
  cloudOff: (
    <>
      <path d="M7 18h10a4 4 0 0 0 .5-7.97A6 6 0 0 0 6 11a3.5 3.5 0 0 0 1 7z" />
      <path d="M4 4l16 16" />
    </>
  ),
  shield: <path d="M12 3l7 3v5c0 4.5-3 8.5-7 10-4-1.5-7-5.5-7-10V6z" />,
  warning: (
    <>
      <path d="M12 4l9 16H3z" />
      <path d="M12 10v4M12 17v.5" />
    </>
  ),
  check: <path d="M5 12.5l4.5 4.5L19 7.5" />,
  camera: (
    <>
      <rect x="3" y="7" width="13" height="10" rx="2" />
      <path d="M16 11l5-3v8l-5-3" />
    </>
  ),
  live: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M6.5 6.5a8 8 0 0 0 0 11M17.5 6.5a8 8 0 0 1 0 11" />
    </>
  ),
  people: (
    <>
      <circle cx="9" cy="9" r="3" />
      <path d="M3.5 19a5.5 5.5 0 0 1 11 0M16 6.5a3 3 0 0 1 0 5.5M17.5 14.5a5 5 0 0 1 3 4.5" />
    </>
  ),
  link: <path d="M10 14a4 4 0 0 0 5.66 0l3-3a4 4 0 0 0-5.66-5.66l-1 1M14 10a4 4 0 0 0-5.66 0l-3 3a4 4 0 0 0 5.66 5.66l1-1" />,
  signOut: <path d="M14 4h4a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-4M10 8l-4 4 4 4M6 12h10" />,
  search: (
    <>
      <circle cx="11" cy="11" r="6" />
      <path d="M20 20l-4.5-4.5" />
    </>
  ),
};

export function Icon({ name, size = 18 }: { name: keyof typeof paths; size?: number }) {
  return (
    <svg className="icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor"
      strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {paths[name]}
    </svg>
  );
}

export function Dot({ tone, live }: { tone: Tone; live?: boolean }) {
  return <span className={`dot tone-${tone}${live ? ' dot-live' : ''}`} aria-hidden="true" />;
}

export function Pill({ tone, children }: { tone: Tone; children: ReactNode }) {
  return <span className={`pill tone-${tone}`}>{children}</span>;
}

export function ErrorLine({ error }: { error?: string }) {
  if (!error) return null;
  return (
    <div className="error-line" role="alert">
      <Icon name="warning" size={16} />
      <span>{error}</span>
    </div>
  );
}

export function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}

export function Tile({ label, value, tone, small }: { label: string; value: ReactNode; tone?: Tone; small?: string }) {
  return (
    <div className={`tile${tone ? ` tone-${tone}` : ''}`}>
      <div className="tile-label">{label}</div>
      <div className="tile-value">{value}</div>
      {small && <div className="tile-small">{small}</div>}
    </div>
  );
}

// A side sheet sliding in from the right; pressing beside it or Escape closes it. With `unsaved`
// set (something typed and not saved), those two ask first: they are easy to do by accident.
// The sheet's own close and cancel buttons call onClose directly.
export function Sheet({ label, wide, unsaved, onClose, children }: {
  label: string;
  wide?: boolean;
  unsaved?: boolean;
  onClose: () => void;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const dialogs = useDialogs();
  const asking = useRef(false);
  useEffect(() => {
    const back = document.activeElement as HTMLElement | null;
    if (ref.current && !ref.current.contains(document.activeElement)) ref.current.focus();
    return () => back?.focus?.();
  }, []);
  const leave = async () => {
    if (!unsaved) return onClose();
    if (asking.current) return;
    asking.current = true;
    const yes = await dialogs.confirm('Close without saving? What you typed here will be lost.', 'Close without saving');
    asking.current = false;
    if (yes) onClose();
  };
  // Drawn over the whole window, outside the contained view it belongs to.
  return createPortal(
    <div className="sheet-backdrop" onMouseDown={(e) => e.target === e.currentTarget && void leave()}>
      <div ref={ref} className={`sheet${wide ? ' sheet-wide' : ''}`} role="dialog" aria-modal="true" aria-label={label}
        tabIndex={-1} onKeyDown={(e) => e.key === 'Escape' && (e.stopPropagation(), void leave())}>
        {children}
      </div>
    </div>,
    document.body,
  );
}

// ---- message and confirmation boxes

interface Box {
  text: string;
  confirm: boolean;
  yes: string;
  done: (yes: boolean) => void;
}

const DialogContext = createContext<{
  alert: (text: string) => Promise<void>;
  confirm: (text: string, yes?: string) => Promise<boolean>;
}>({
  alert: async () => undefined,
  confirm: async () => false,
});

export function useDialogs() {
  return useContext(DialogContext);
}

export function DialogProvider({ children }: { children: ReactNode }) {
  const [box, setBox] = useState<Box | undefined>();
  const alert = useCallback(
    (text: string) => new Promise<void>((resolve) => setBox({ text, confirm: false, yes: 'OK', done: () => resolve() })),
    [],
  );
  const confirm = useCallback(
    (text: string, yes = 'OK') => new Promise<boolean>((resolve) => setBox({ text, confirm: true, yes, done: resolve })),
    [],
  );
  const answer = (yes: boolean) => {
    box?.done(yes);
    setBox(undefined);
  };
  return (
    <DialogContext.Provider value={{ alert, confirm }}>
      {children}
      {box && <MessageBox box={box} answer={answer} />}
    </DialogContext.Provider>
  );
}

function MessageBox({ box, answer }: { box: Box; answer: (yes: boolean) => void }) {
  const ok = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const back = document.activeElement as HTMLElement | null;
    ok.current?.focus();
    return () => back?.focus?.();
  }, []);
  return (
    <div className="modal-backdrop">
      <div className="modal" role="alertdialog" aria-modal="true" aria-label="Corvane"
        onKeyDown={(e) => e.key === 'Escape' && answer(false)}>
        <p className="modal-text">{box.text}</p>
        <div className="row end">
          {box.confirm && <button className="btn" onClick={() => answer(false)}>Cancel</button>}
          <button ref={ok} className={`btn ${box.confirm ? 'danger' : 'primary'}`} onClick={() => answer(true)}>
            {box.yes}
          </button>
        </div>
      </div>
    </div>
  );
}

// A failed load from head office: a plain sentence, when the data shown was loaded, a Retry, and
// head office's own words folded away for support.
export function HeadOfficeLine({ error, at, onRetry }: { error?: string; at?: number; onRetry: () => void }) {
  if (!error) return null;
  const when = at !== undefined ? new Date(at).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }) : undefined;
  return (
    <div className="error-line ho-down" role="alert">
      <Icon name="warning" size={16} />
      <span className="grow">{headOfficeTrouble(error, when)}</span>
      <button type="button" className="btn small" onClick={onRetry}>Retry</button>
      <details className="small muted">
        <summary>Details</summary>
        <span className="wrap-anywhere">{error}</span>
      </details>
    </div>
  );
}
