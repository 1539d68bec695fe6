// A scripted stand-in for the window's application object. It runs inside the page (it is
// handed to addInitScript), so it is self-contained: every call is logged in window.__fake.calls,
// answers come from window.__fake.state, and state.fail[Operation] makes that operation reject
// with the given text.

export interface FakeState {
  pictureBase: string;
  session: Record<string, unknown>;
  password: string;
  code: string;
  engine: Record<string, unknown>;
  cameras: Record<string, unknown>[];
  discovery: Record<string, unknown>;
  test: Record<string, unknown>;
  placement: Record<string, Record<string, unknown>>;
  placementFinal: Record<string, unknown>;
  live: Record<string, unknown>;
  pipeline: Record<string, unknown>;
  customers: Record<string, unknown>[];
  // Stored profiles by visitor id; a visitor without one answers from the customer list.
  profiles: Record<string, Record<string, unknown> | null>;
  arrivals: Record<string, unknown>[]; // head office's latest arrivals
  photo: Record<string, unknown>;
  history: Record<string, unknown>[];
  answer: Record<string, unknown>;
  footfall: Record<string, unknown>;
  sales: Record<string, unknown>;
  remoteStream: string;
  pcReport: Record<string, unknown>;
  fail: Record<string, string>;
  hang: string[];
}

export function installFake(init: Partial<FakeState>): void {
  const state: FakeState = {
    pictureBase: '',
    session: { logged_in: false, claimed: false, standalone: false, site_name: '', user: {} },
    password: 'right',
    code: 'DEMO-SHOP-1',
    engine: { state: 'running', reachable: true, recognition_model: 'buffalo_s', cameras: {} },
    cameras: [],
    discovery: { cameras: [], networks: [] },
    test: { ok: true, width: 1920, height: 1080, codec: 'h264' },
    placement: {},
    placementFinal: {
      running: false, verdict: 'good', headline: 'Faces recognised on a walk-past.', advice: [],
      seconds: 25, elapsed: 25, quality: { n: 1, p50: 0.62, fraction_below_gate: 0.25 },
    },
    live: { viewing: false, stats: { cameras: [], gallery: { identities: 0, sightings: 0 } }, events: [] },
    pipeline: { claimed: true, broker_up: true, accepted: 0, queued: 0, dropped: 0 },
    customers: [],
    profiles: {},
    arrivals: [],
    photo: { available: false, reason: 'No photo of this customer has been captured.' },
    history: [],
    answer: { text: 'All good.', used: [] },
    footfall: { total: 0, visits: 0, points: [] },
    sales: { visitors: 0, purchasers: 0, revenue: 0, currency: 'GBP' },
    remoteStream: '',
    pcReport: { at: '2026-12-16T11:30:00Z', failed: false, checks: [], text: '' },
    fail: {},
    hang: [],
    ...init,
  } as FakeState;
  const calls: unknown[][] = [];
  const clone = <T,>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
  const sessionInfo = () => clone(state.session);

  const ops: Record<string, (...args: any[]) => unknown> = {
    Session: () => sessionInfo(),
    Login: (email: string, password: string) => {
      if (password !== state.password) throw 'Wrong e-mail or password.';
      state.session = { ...state.session, logged_in: true, user: { email, full_name: 'Sam Rivers', role: 'manager', client_name: 'Rivers Retail' } };
      return sessionInfo();
    },
    Logout: () => {
      state.session = { ...state.session, logged_in: false, user: {} };
      return sessionInfo();
    },
    Claim: (code: string) => {
      if (code.trim() !== state.code) throw 'That installation code is not valid.';
      state.session = { ...state.session, claimed: true, standalone: false, logged_in: false, site_name: 'Demo Shop', user: {} };
      return sessionInfo();
    },
    RunStandalone: () => {
      state.session = { ...state.session, standalone: true };
      return sessionInfo();
    },
    EngineStatus: () => clone(state.engine),
    StartEngine: () => {
      state.engine = { ...state.engine, state: 'running' };
      return clone(state.engine);
    },
    StopEngine: () => {
      state.engine = { ...state.engine, state: 'stopped', reachable: false };
      return clone(state.engine);
    },
    Cameras: () => clone(state.cameras),
    DiscoverCameras: () => clone(state.discovery),
    TestCamera: () => clone(state.test),
    SaveCamera: (id: string, camera: Record<string, unknown>) => {
      const key = id || String(camera.id);
      const rest = state.cameras.filter((c) => c.id !== key);
      state.cameras = [...rest, { ...camera, id: key, connected: true, has_password: !!camera.password }];
      return { id: key };
    },
    DeleteCamera: (id: string) => {
      state.cameras = state.cameras.filter((c) => c.id !== id);
      return null;
    },
    StartPlacementCheck: (id: string, seconds: number) => {
      state.placement[id] = { running: true, verdict: 'starting', seconds, elapsed: 0, advice: [] };
      return clone(state.placement[id]);
    },
    PlacementResult: (id: string) => {
      const p = state.placement[id];
      if (!p) return {};
      if (p.running) {
        const elapsed = Number(p.elapsed) + 10;
        state.placement[id] = elapsed >= Number(p.seconds)
          ? { ...state.placementFinal }
          : { ...p, elapsed, verdict: 'watching' };
      }
      return clone(state.placement[id]);
    },
    StreamURL: (id: string) => `${state.pictureBase}/s/${'a'.repeat(64)}/${id}/stream.mjpeg`,
    RemoteStreamURL: () => state.remoteStream,
    Live: () => clone(state.live),
    PipelineStatus: () => clone(state.pipeline),
    CheckPC: () => clone(state.pcReport),
    LocalIdentities: () => [],
    LocalSightings: () => [],
    Footfall: () => clone(state.footfall),
    Sales: () => clone(state.sales),
    Sites: () => [],
    Customers: (query: string) => {
      const q = query.trim().toLowerCase();
      return clone(state.customers.filter((c) =>
        !q || String(c.full_name ?? c.label ?? '').toLowerCase().includes(q) || String(c.phone ?? '').includes(q)));
    },
    VisitorHistory: () => clone(state.history),
    VisitorPhoto: () => clone(state.photo),
    ForgetCustomer: (id: string) => {
      state.customers = state.customers.filter((c) => c.id !== id);
      return null;
    },
    RecentArrivals: () => clone(state.arrivals),
    VisitorProfile: (id: string) => {
      const c = state.customers.find((x) => x.id === id);
      if (!c) throw 'That customer is not known.';
      if (state.profiles[id] === null) return null;
      return clone(state.profiles[id] ?? {
        visitor_id: id, full_name: c.full_name ?? '', phone: c.phone ?? '', email: c.email ?? '',
        gender: '', date_of_birth: '', notes: '', consent: !!c.has_consent,
      });
    },
    SaveProfile: (profile: Record<string, unknown>) => {
      state.profiles[String(profile.visitor_id)] = clone(profile);
      state.customers = state.customers.map((c) =>
        c.id === profile.visitor_id ? { ...c, full_name: profile.full_name, phone: profile.phone, has_profile: true } : c);
      return null;
    },
    RecordPurchase: () => null,
    Ask: () => clone(state.answer),
  };

  const app: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  for (const [name, fn] of Object.entries(ops)) {
    app[name] = (...args: unknown[]) => {
      calls.push([name, ...clone(args)]);
      if (state.hang.includes(name)) return new Promise(() => undefined);
      return new Promise((resolve, reject) => {
        // Answers arrive on a later turn, as the window's do.
        setTimeout(() => {
          const failure = state.fail[name];
          if (failure) {
            reject(failure);
            return;
          }
          try {
            resolve(fn(...args));
          } catch (err) {
            reject(err);
          }
        }, 5);
      });
    };
  }
  (window as unknown as { corvaneApp: unknown }).corvaneApp = app;
  (window as unknown as { __fake: unknown }).__fake = { state, calls };
}
