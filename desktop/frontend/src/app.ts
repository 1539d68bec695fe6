// The bridge to the application object the window publishes as window.corvaneApp.

type AppObject = Record<string, ((...args: unknown[]) => Promise<unknown>) | undefined>;

declare global {
  interface Window {
    corvaneApp?: AppObject;
  }
}

export function inApp(): boolean {
  return typeof window !== 'undefined' && !!window.corvaneApp;
}

export async function callApp<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  const app = typeof window !== 'undefined' ? window.corvaneApp : undefined;
  const fn = app?.[method];
  if (typeof fn !== 'function') {
    throw new Error(`${method} is unavailable — run this inside the Corvane app`);
  }
  return (await fn.apply(app, args)) as T;
}

export function errorText(err: unknown): string {
  if (err === undefined || err === null || err === '') return 'Something went wrong.';
  if (typeof err === 'string') return err;
  if (typeof err === 'object') {
    const msg = (err as { message?: unknown }).message;
    if (typeof msg === 'string' && msg !== '') return msg;
  }
  return String(err);
}

export type Json = Record<string, unknown>;

export interface User {
  id?: string;
  email?: string;
  full_name?: string;
  role?: string;
  client_name?: string;
}

export interface SessionInfo {
  logged_in?: boolean;
  claimed?: boolean;
  standalone?: boolean;
  site_name?: string;
  user?: User;
}

// Who runs recognition on this PC; absent when this window runs it itself.
export interface EngineRunner {
  here?: boolean;
  who?: 'window' | 'agent' | 'service' | '';
  pid?: number;
  can_control?: boolean;
  note?: string;
}

export interface EngineStatus {
  state?: string;
  error?: string;
  since?: string;
  runner?: EngineRunner;
  reachable?: boolean;
  recognition_model?: string;
  cameras?: Record<string, boolean>;
  progress?: { what?: string; percent?: number };
}

// One answer of "Check this PC": the same checks and texts as `corvane-agent doctor`.
export interface PcCheck {
  name: string;
  verdict: 'ok' | 'warning' | 'failed' | 'skipped';
  found: string;
  advice: string;
}

export interface PcReport {
  at?: string;
  failed?: boolean;
  checks?: PcCheck[]; // the failed first, then warnings, then the rest
  text?: string; // the plain-text report for support
}

export interface PipelineStatus {
  standalone?: boolean;
  claimed?: boolean;
  broker_up?: boolean;
  accepted?: number;
  queued?: number;
  dropped?: number;
  attached?: boolean; // another process runs the pipeline; the counts are its own
  images_not_sent?: number; // visits that went out without their face picture
  last_delivery?: string;
}

export interface Camera {
  id?: string;
  label?: string;
  camera_id?: string;
  host?: string;
  url?: string;
  path?: string;
  port?: number | string;
  username?: string;
  has_password?: boolean;
  max_width?: number | string;
  webcam?: number | string;
  connected?: boolean | null;
  remote?: boolean;
  state?: string;
  state_note?: string;
  site?: string;
  site_slug?: string;
  snapshot?: Photo;
  [key: string]: unknown;
}

export interface Photo {
  url?: string;
  available?: boolean;
  reason?: string;
  auth?: boolean;
}

export interface Placement {
  running?: boolean;
  verdict?: string;
  headline?: string;
  advice?: string[];
  seconds?: number;
  elapsed?: number;
  quality?: { n?: number; p50?: number; fraction_below_gate?: number };
}

export interface TestResult {
  ok?: boolean;
  width?: number;
  height?: number;
  codec?: string;
  snapshot?: string;
  error?: string;
}

export interface Discovery {
  cameras?: { host?: string; name?: string; rtsp?: boolean; make?: string }[];
  networks?: string[];
}

export interface LiveEvent {
  type?: string;
  ts?: number | string;
  camera_id?: string;
  data?: {
    label?: string;
    gender?: string;
    age?: number | string;
    age_range?: string;
    emotion?: string;
    similarity?: number;
    identity_id?: number | string;
    visitor_id?: string; // head office's visitor, in head office's view
  };
}

export interface LiveCamera {
  camera_id?: string;
  connected?: boolean;
  pipeline?: { best_quality?: { fraction_below_gate?: number } };
}

export interface LiveSnapshot {
  viewing?: boolean;
  stats?: {
    cameras?: LiveCamera[];
    gallery?: { identities?: number; sightings?: number };
    fraction_below_gate?: number;
    cameras_up?: number;
    cameras_total?: number;
  };
  events?: LiveEvent[];
}

export interface Customer {
  id: string;
  ref?: string;
  label?: string;
  full_name?: string;
  phone?: string;
  email?: string;
  visit_count?: number;
  first_seen_at?: string;
  last_seen_at?: string;
  has_profile?: boolean;
  has_consent?: boolean;
  // Saved details; head office's customer list does not carry them today.
  gender?: string;
  date_of_birth?: string;
  notes?: string;
}

export interface FootfallReport {
  total?: number;
  visits?: number;
  points?: { bucket?: string; visitors?: number; new?: number; returning?: number }[];
}

export interface SalesReport {
  visitors?: number;
  purchasers?: number;
  revenue?: number;
  currency?: string;
}

export interface Visit {
  id?: string;
  occurred_at?: string;
  site?: string;
  camera_id?: string;
  is_new_visitor?: boolean;
}

export interface Profile {
  visitor_id: string;
  full_name: string;
  phone: string;
  email: string;
  gender: string;
  date_of_birth: string;
  notes: string;
  consent: boolean;
}

export interface Arrival {
  visitor_id?: string;
  camera_id?: string;
  occurred_at?: string;
  label?: string;
  ref?: string;
  is_new_visitor?: boolean;
}

export interface Turn {
  role: 'user' | 'assistant';
  text: string;
  used?: string[];
}

export interface AssistantAnswer {
  text?: string;
  used?: string[];
}

const call = <T>(method: string) => (...args: unknown[]) => callApp<T>(method, ...args);

// Every call from the page goes through this table; arguments are forwarded unchanged.
export const appOps = {
  session: call<SessionInfo>('Session') as () => Promise<SessionInfo>,
  login: call<SessionInfo>('Login') as (email: string, password: string) => Promise<SessionInfo>,
  logout: call<SessionInfo>('Logout') as () => Promise<SessionInfo>,
  claim: call<SessionInfo>('Claim') as (code: string) => Promise<SessionInfo>,
  runStandalone: call<SessionInfo>('RunStandalone') as () => Promise<SessionInfo>,
  engineStatus: call<EngineStatus>('EngineStatus') as () => Promise<EngineStatus>,
  startEngine: call<EngineStatus>('StartEngine') as () => Promise<EngineStatus>,
  stopEngine: call<EngineStatus>('StopEngine') as () => Promise<EngineStatus>,
  cameras: call<Camera[]>('Cameras') as () => Promise<Camera[]>,
  testCamera: call<TestResult>('TestCamera') as (camera: Json) => Promise<TestResult>,
  discoverCameras: call<Discovery>('DiscoverCameras') as () => Promise<Discovery>,
  saveCamera: call<Json>('SaveCamera') as (id: string, camera: Json) => Promise<Json>,
  deleteCamera: call<void>('DeleteCamera') as (id: string) => Promise<void>,
  startPlacement: call<Placement>('StartPlacementCheck') as (id: string, seconds: number) => Promise<Placement>,
  placementResult: call<Placement>('PlacementResult') as (id: string) => Promise<Placement>,
  streamURL: call<string>('StreamURL') as (id: string) => Promise<string>,
  remoteStreamURL: call<string>('RemoteStreamURL') as (id: string) => Promise<string>,
  live: call<LiveSnapshot>('Live') as () => Promise<LiveSnapshot>,
  pipelineStatus: call<PipelineStatus>('PipelineStatus') as () => Promise<PipelineStatus>,
  checkPC: call<PcReport>('CheckPC') as () => Promise<PcReport>,
  localIdentities: call<Json[]>('LocalIdentities') as (limit: number) => Promise<Json[]>,
  localSightings: call<Json[]>('LocalSightings') as (limit: number) => Promise<Json[]>,
  footfall: call<FootfallReport>('Footfall') as (from: string, to: string, bucket: string) => Promise<FootfallReport>,
  sites: call<Json[]>('Sites') as () => Promise<Json[]>,
  visitorHistory: call<Visit[]>('VisitorHistory') as (id: string, limit: number) => Promise<Visit[]>,
  visitorPhoto: call<Photo>('VisitorPhoto') as (id: string) => Promise<Photo>,
  forgetCustomer: call<void>('ForgetCustomer') as (id: string) => Promise<void>,
  sales: call<SalesReport>('Sales') as (from: string, to: string) => Promise<SalesReport>,
  customers: call<Customer[]>('Customers') as (query: string, limit: number) => Promise<Customer[]>,
  saveProfile: call<void>('SaveProfile') as (profile: Profile) => Promise<void>,
  // null when head office keeps no readable profiles (it answered 404 or 405).
  // Head office's latest arrivals, to put names to the engine's events.
  recentArrivals: call<Arrival[]>('RecentArrivals') as (limit: number) => Promise<Arrival[]>,
  visitorProfile: call<Profile | null>('VisitorProfile') as (id: string) => Promise<Profile | null>,
  ask: call<AssistantAnswer>('Ask') as (turns: { role: string; text: string }[]) => Promise<AssistantAnswer>,
  recordPurchase: call<void>('RecordPurchase') as (
    visitorId: string,
    amount: number,
    items: string[],
    notes: string,
  ) => Promise<void>,
};
