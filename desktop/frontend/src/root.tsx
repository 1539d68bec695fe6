import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { appOps, errorText, inApp, type SessionInfo } from './app';
import { engineLine } from './rules';
import { EngineProvider, useEngine } from './engine';
import { Dot, ErrorLine, Icon, Mark } from './ui';
import { LivePage } from './live';
import { CustomersPage } from './customers';
import { CamerasPage } from './cameras';
import { AssistantPanel } from './assistant';
import { CheckPage } from './check';

export function AppRoot() {
  const [session, setSession] = useState<SessionInfo | undefined>();
  const [starting, setStarting] = useState(true);
  const [linking, setLinking] = useState(false);
  const [tab, setTab] = useState('live');
  const [assistantOpen, setAssistantOpen] = useState(false);
  const [checking, setChecking] = useState(false);
  const lastText = useRef<string | undefined>(undefined);
  const inside = inApp();

  // The tray's "Check this PC" asks the window for that view, whatever it shows.
  useEffect(() => {
    const open = (e: Event) => {
      if ((e as CustomEvent<unknown>).detail !== 'check') return;
      setTab('check');
      setChecking(true);
    };
    window.addEventListener('corvane-view', open);
    return () => window.removeEventListener('corvane-view', open);
  }, []);

  // Unchanged answers keep the same object, so nothing redraws.
  const take = useCallback((s: SessionInfo | undefined) => {
    const text = s === undefined ? undefined : JSON.stringify(s);
    if (text === lastText.current) return;
    lastText.current = text;
    setSession(s);
  }, []);

  useEffect(() => {
    if (!inside) return;
    let alive = true;
    let running = false;
    const load = () => {
      if (running) return;
      running = true;
      appOps.session().then(
        (s) => alive && take(s),
        () => alive && take(undefined),
      ).finally(() => {
        running = false;
        if (alive) setStarting(false);
      });
    };
    load();
    const t = setInterval(load, 8000);
    return () => {
      alive = false;
      clearInterval(t);
    };
  }, [inside, take]);

  if (!inside) {
    return (
      <div className="center">
        <div className="box">
          <Mark size={44} />
          <h1>Corvane</h1>
          <p className="lead">
            This is the Corvane window running outside the app, so it has no connection to the recognition
            engine. Launch the Corvane application instead.
          </p>
        </div>
      </div>
    );
  }
  if (starting) return <div className="center muted">Starting…</div>;
  const shellShown = !linking && (!!session?.claimed || !!session?.standalone) && (!!session?.standalone || !!session?.logged_in);
  if (checking && !shellShown) {
    return (
      <div className="solo-page">
        <CheckPage onBack={() => setChecking(false)} />
      </div>
    );
  }
  if (!session?.claimed && !session?.standalone) return <WelcomePage onDone={take} />;
  if (!session.standalone && !session.logged_in) return <SignInPage onDone={take} />;
  if (linking) {
    return (
      <WelcomePage
        link
        onDone={(s) => {
          take(s);
          setLinking(false);
        }}
        onCancel={() => setLinking(false)}
      />
    );
  }
  return (
    <EngineProvider>
    <Shell
      session={session}
      tab={tab}
      setTab={setTab}
      onSession={take}
      onLink={() => setLinking(true)}
      assistantOpen={assistantOpen}
      setAssistantOpen={setAssistantOpen}
    />
    </EngineProvider>
  );
}

const tabs = [
  { id: 'live', label: 'Live', icon: 'live' as const },
  { id: 'customers', label: 'Customers', icon: 'people' as const },
  { id: 'cameras', label: 'Cameras', icon: 'camera' as const },
  { id: 'check', label: 'Check this PC', icon: 'shield' as const },
];

function Shell({ session, tab, setTab, onSession, onLink, assistantOpen, setAssistantOpen }: {
  session: SessionInfo;
  tab: string;
  setTab: (id: string) => void;
  onSession: (s: SessionInfo) => void;
  onLink: () => void;
  assistantOpen: boolean;
  setAssistantOpen: (open: boolean) => void;
}) {
  const standalone = !!session.standalone;
  const shown = tabs.filter((t) => !(standalone && t.id === 'customers'));
  const current = shown.some((t) => t.id === tab) ? tab : 'live';
  const place = session.site_name || session.user?.client_name || 'This shop';

  const signOut = () => {
    // A failed sign-out is not shown; the next session poll tells the truth.
    appOps.logout().then(onSession, () => undefined);
  };

  return (
    <div className={`shell${assistantOpen ? ' with-assistant' : ''}`}>
      <aside className="sidebar">
        <div className="brand">
          <Mark size={34} />
          <div>
            <div className="brand-name">Corvane</div>
            <div className="brand-place">{place}</div>
          </div>
        </div>
        <nav className="tabs" aria-label="Views">
          {shown.map((t) => (
            <button key={t.id} className={`tab${t.id === current ? ' current' : ''}`}
              aria-current={t.id === current ? 'page' : undefined} onClick={() => setTab(t.id)}>
              <Icon name={t.icon} /> {t.label}
            </button>
          ))}
        </nav>
        <div className="grow" />
        <EngineBox />
        <div className="user-box">
          {standalone ? (
            <>
              <div className="user-text">
                <div>On its own</div>
                <div className="muted small">No head office</div>
              </div>
              <button className="icon-btn" title="Link to head office" aria-label="Link to head office" onClick={onLink}>
                <Icon name="link" />
              </button>
            </>
          ) : (
            <>
              <div className="user-text">
                <div>Signed in</div>
                <div className="muted small ellipsis">{session.user?.email}</div>
              </div>
              <button className="icon-btn" title="Sign out" aria-label="Sign out" onClick={signOut}>
                <Icon name="signOut" />
              </button>
            </>
          )}
        </div>
      </aside>
      <main className="main">
        <div className="main-scroll">
          {current === 'live' && <LivePage session={session} navigate={setTab} />}
          {current === 'customers' && <CustomersPage session={session} />}
          {current === 'cameras' && <CamerasPage />}
          {current === 'check' && <CheckPage />}
        </div>
        {/* The button has a band of its own below the view, so it never covers what the view shows. */}
        {!assistantOpen && (
          <div className="fab-dock">
            <button className="veska-fab" aria-label="Ask Veska" title="Ask Veska" onClick={() => setAssistantOpen(true)}>
              <Mark size={22} /> Veska
            </button>
          </div>
        )}
      </main>
      {assistantOpen && <AssistantPanel session={session} onClose={() => setAssistantOpen(false)} />}
    </div>
  );
}

export function EngineBox() {
  const e = useEngine();
  const s = e.status ?? { state: 'stopped' };
  const line = engineLine(s);
  const running = s.state === 'running';

  return (
    <section className="engine-box" aria-label="Recognition engine">
      <div className={`engine-line tone-${line.tone}`}>
        <Dot tone={line.tone} live={line.tone === 'ok'} />
        <span>{line.text}</span>
      </div>
      {s.error && <div className="small tone-text-bad wrap-anywhere engine-error">{s.error}</div>}
      {e.note && <div className="muted small engine-note" id="engine-control-note">{e.note}</div>}
      <div className="row">
        <button className="btn small" aria-describedby={e.canControl ? undefined : 'engine-control-note'}
          disabled={!e.canControl || e.busy || running || (!!s.reachable && !s.runner)} onClick={() => void e.start()}>Start</button>
        <button className="btn small" aria-describedby={e.canControl ? undefined : 'engine-control-note'}
          disabled={!e.canControl || e.busy || !running} onClick={() => void e.stop()}>Stop</button>
      </div>
    </section>
  );
}

export function SignInPage({ onDone }: { onDone: (s: SessionInfo) => void }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !email || !password) return;
    setBusy(true);
    setError(undefined);
    try {
      onDone(await appOps.login(email.trim(), password));
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <div className="center">
      <div className="box">
        <Mark size={44} />
        <h1>Corvane</h1>
        <p className="lead">Sign in to connect this PC to your store.</p>
        <form onSubmit={submit} className="form">
          <ErrorLine error={error} />
          <label className="field">
            <span>Email</span>
            <input type="email" autoComplete="username" required autoFocus value={email}
              onChange={(e) => setEmail(e.target.value)} />
          </label>
          <label className="field">
            <span>Password</span>
            <input type="password" autoComplete="current-password" required value={password}
              onChange={(e) => setPassword(e.target.value)} />
          </label>
          <button className="btn primary wide" type="submit" disabled={busy || !email || !password}>
            {busy ? 'Signing in…' : 'Sign in'}
          </button>
        </form>
        <p className="muted small">
          Signing in downloads this store's recognition models and connects it to your account. Nothing is sent
          until a camera is set up.
        </p>
      </div>
    </div>
  );
}

type WelcomeMode = 'choice' | 'standalone' | 'code';

export function WelcomePage({ link, onDone, onCancel }: {
  link?: boolean;
  onDone: (s: SessionInfo) => void;
  onCancel?: () => void;
}) {
  const [mode, setMode] = useState<WelcomeMode>(link ? 'code' : 'choice');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();

  const go = (m: WelcomeMode) => {
    setError(undefined);
    setMode(m);
  };

  const run = async (op: () => Promise<SessionInfo>) => {
    setBusy(true);
    setError(undefined);
    try {
      const s = await op();
      setBusy(false);
      onDone(s);
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  if (mode === 'choice') {
    return (
      <div className="center">
        <div className="box box-wide">
          <Mark size={44} />
          <h1>Welcome to Corvane</h1>
          <p className="lead">
            This PC will watch your shop’s cameras and recognise returning customers. First, one question: is this
            shop managed from a head office?
          </p>
          <button className="choice" onClick={() => go('code')}>
            <Icon name="cloud" size={26} />
            <span>
              <strong>Yes — I have an installation code</strong>
              <span className="muted">
                Head office gave you a code like <code>ABCDEF-123456-…</code>. This PC joins that shop and gets its
                cameras from there.
              </span>
            </span>
          </button>
          <button className="choice" onClick={() => go('standalone')}>
            <Icon name="shield" size={26} />
            <span>
              <strong>No — set up on this PC only</strong>
              <span className="muted">
                Cameras, customers and recognition stay on this PC. Nothing is sent anywhere. You can link to a head
                office later.
              </span>
            </span>
          </button>
        </div>
      </div>
    );
  }

  if (mode === 'standalone') {
    return (
      <div className="center">
        <div className="box">
          <Mark size={44} />
          <h1>On this PC only</h1>
          <p className="lead">
            Corvane will run entirely here. Next you’ll add your camera — it can find it on the network for you — and
            walk past it once so it can prove it works.
          </p>
          <ErrorLine error={error} />
          <button className="btn primary wide" disabled={busy} autoFocus onClick={() => run(appOps.runStandalone)}>
            {busy ? 'Setting up…' : 'Continue'}
          </button>
          <button className="link-btn" onClick={() => go('choice')}>Back</button>
        </div>
      </div>
    );
  }

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy || code.trim().length < 6) return;
    void run(() => appOps.claim(code));
  };

  return (
    <div className="center">
      <div className="box">
        <Mark size={44} />
        <h1>{link ? 'Link to head office' : 'Join your shop'}</h1>
        <p className="lead">Type the installation code head office gave you. It works once, and this PC becomes that shop.</p>
        <form className="form" onSubmit={submit}>
          <ErrorLine error={error} />
          <label className="field">
            <span>Installation code</span>
            <input className="code-input" autoFocus required placeholder="ABCDEF-123456-GHIJKL-789012"
              autoComplete="off" autoCorrect="off" autoCapitalize="off" spellCheck={false}
              value={code} onChange={(e) => setCode(e.target.value)} />
          </label>
          <button className="btn primary wide" type="submit" disabled={busy || code.trim().length < 6}>
            {busy ? 'Linking…' : 'Link this PC'}
          </button>
        </form>
        <p className="muted small">
          Don’t have one? Whoever runs head office creates it under the shop: <strong>Shops → the shop → Set up a shop PC</strong>.
        </p>
        {link ? (
          <button className="link-btn" onClick={onCancel}>Not now — go back</button>
        ) : (
          <button className="link-btn" onClick={() => go('choice')}>Back</button>
        )}
      </div>
    </div>
  );
}
