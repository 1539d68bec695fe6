import type { Camera, Customer, EngineStatus, FootfallReport, LiveEvent, LiveSnapshot, Placement, SalesReport, TestResult } from './app';

export type Tone = 'ok' | 'warn' | 'bad' | 'idle';

// ---- engine box

export function downloadingText(p: { what?: string; percent?: number }): string {
  return `Downloading ${p.what ?? ''}… ${p.percent ?? 0}%`;
}

export function engineLine(s: EngineStatus | undefined): { tone: Tone; text: string } {
  const st = s ?? { state: 'stopped' };
  const running = st.state === 'running';
  const cams = Object.values(st.cameras ?? {});
  const total = cams.length;
  const up = cams.filter(Boolean).length;
  if (!running && st.reachable) return { tone: 'warn', text: 'Running outside the app' };
  if (st.state === 'failed' || st.state === 'backoff') return { tone: 'bad', text: 'Not running' };
  if (running && !st.reachable && st.progress) return { tone: 'warn', text: downloadingText(st.progress) };
  if (running && !st.reachable) return { tone: 'warn', text: 'Starting…' };
  if (running && total === 0) return { tone: 'warn', text: 'No cameras' };
  if (running && up === 0) return { tone: 'bad', text: 'No camera connected' };
  if (running && up < total) return { tone: 'warn', text: `${up} of ${total} cameras` };
  if (running) return { tone: 'ok', text: `Watching ${total} ${total === 1 ? 'camera' : 'cameras'}` };
  return { tone: 'idle', text: 'Stopped' };
}

// ---- names and initials

const visitorNumber = /^Visitor (\d+)$/;

function wordInitials(name: string, words: number): string {
  return name
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, words)
    .map((w) => Array.from(w)[0]?.toUpperCase() ?? '')
    .join('');
}

export function arrivalInitials(name: string | undefined): string {
  const n = (name ?? '').trim();
  const m = visitorNumber.exec(n);
  if (m) return m[1];
  return wordInitials(n, 2) || '?';
}

export function customerInitials(name: string | undefined, ref: string | undefined): string {
  const n = (name ?? '').trim();
  const m = visitorNumber.exec(n);
  if (m) return m[1];
  const r = /^V-(\d+)$/.exec((ref ?? '').trim());
  if (r) return r[1];
  return wordInitials(n, 2) || '?';
}

export function customerName(c: Pick<Customer, 'full_name' | 'label'>): string {
  return c.full_name || c.label || '';
}

// ---- camera makes

export interface CameraMake {
  id: string;
  label: string;
  path: string;
  note?: string;
}

export const cameraMakes: CameraMake[] = [
  { id: 'hikvision', label: 'Hikvision', path: '/Streaming/Channels/101', note: 'Channel 1, main stream. Use /Streaming/Channels/102 for the lower-quality sub stream.' },
  { id: 'dahua', label: 'Dahua', path: '/cam/realmonitor?channel=1&subtype=0', note: 'Channel 1, main stream. subtype=1 is the sub stream.' },
  { id: 'cpplus', label: 'CP Plus', path: '/cam/realmonitor?channel=1&subtype=0', note: 'CP Plus cameras use the Dahua stream path.' },
  { id: 'uniview', label: 'Uniview', path: '/media/video1', note: 'Some older Uniview models use /video1 instead.' },
  { id: 'tplink', label: 'TP-Link / Tapo', path: '/stream1', note: 'Tapo cameras need a separate camera account created in the Tapo app — your Tapo login will not work.' },
  { id: 'reolink', label: 'Reolink', path: '/h264Preview_01_main', note: 'Use /h264Preview_01_sub for the lower-quality stream.' },
  { id: 'amcrest', label: 'Amcrest', path: '/cam/realmonitor?channel=1&subtype=0', note: 'Amcrest cameras use the Dahua stream path.' },
  { id: 'axis', label: 'Axis', path: '/axis-media/media.amp' },
  { id: 'onvif', label: 'Other (ONVIF)', path: '/onvif1', note: 'Many generic cameras answer here. If it does not work, look for “RTSP” in the camera’s own app.' },
  { id: 'manual', label: 'I know the path', path: '' },
];

export const WEBCAM = { id: 'webcam', label: 'This computer’s own camera' };

export function makeById(id: string | undefined): CameraMake {
  return cameraMakes.find((m) => m.id === id) ?? cameraMakes[cameraMakes.length - 1];
}

// The path after choosing a make: the make's own, or the current one when the make has none.
export function pathForMake(makeId: string, current: string): string {
  const make = makeById(makeId);
  return make.path || current;
}

export const newCamera = {
  id: '',
  host: '',
  port: 554,
  path: '',
  username: '',
  password: '',
  max_width: 1280,
};

export type CameraForm = Record<string, unknown>;

export function startForm(camera: Camera): CameraForm {
  const isNew = !camera.id;
  return {
    ...newCamera,
    ...camera,
    password: '',
    path: isNew ? cameraMakes[0].path : (camera.path ?? ''),
  };
}

// Members the engine reports about a camera; they are not settings and are never sent back.
const reportedOnly = new Set(['connected', 'has_password']);

function empty(v: unknown): boolean {
  return v === undefined || v === null || (typeof v === 'string' && v.trim() === '');
}

export function cameraRecord(form: CameraForm, webcam: boolean, webcamNumber: string): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(form)) {
    if (empty(v) || reportedOnly.has(k) || k === 'webcam') continue;
    if (k === 'port' || k === 'max_width') {
      const n = Number(v);
      if (Number.isFinite(n)) out[k] = n;
      continue;
    }
    out[k] = v;
  }
  if (webcam) {
    for (const k of ['host', 'path', 'username', 'password']) delete out[k];
    const n = Number(webcamNumber);
    out.webcam = webcamNumber.trim() !== '' && Number.isFinite(n) ? n : 0;
  }
  return out;
}

export function testSummary(r: TestResult): string {
  if (!r.ok) return 'Could not connect';
  const codec = r.codec ? ` · ${r.codec.toUpperCase()}` : '';
  return `Connected — ${r.width ?? '?'}×${r.height ?? '?'}${codec}`;
}

export function isRemoteList(cameras: Camera[] | undefined): boolean {
  return !!cameras?.some((c) => c.remote);
}

export function cameraPill(c: Camera, remote: boolean): { tone: Tone; text: string } {
  if (remote) {
    switch (c.state) {
      case 'connected': return { tone: 'ok', text: 'Connected' };
      case 'not_connecting': return { tone: 'bad', text: 'Not connecting' };
      case 'stale': return { tone: 'warn', text: 'Not reporting' };
      default: return { tone: 'idle', text: 'Waiting for the shop computer' };
    }
  }
  if (c.connected === true) return { tone: 'ok', text: 'Connected' };
  if (c.connected === false) return { tone: 'bad', text: 'Not connecting' };
  return { tone: 'idle', text: 'Engine stopped' };
}

export function proof(r: Placement | undefined): { proven: boolean; tag: string; text: string } {
  if (!r || r.running || !r.verdict || r.verdict === 'starting') {
    return { proven: false, tag: 'Not yet proven', text: 'Walk past it once and Corvane will tell you if the placement works.' };
  }
  if (r.verdict === 'good') return { proven: true, tag: 'Proven', text: r.headline || 'Faces recognised on a walk-past.' };
  return { proven: false, tag: 'Not proven', text: r.headline || 'Move the camera and check again.' };
}

export function verdictTone(verdict: string | undefined): Tone {
  switch (verdict) {
    case 'good': return 'ok';
    case 'poor':
    case 'artifact': return 'bad';
    case 'marginal':
    case 'no_faces':
    case 'inconclusive':
    case 'no_completed_passes': return 'warn';
    default: return 'idle';
  }
}

export function placementProgress(r: Placement): number {
  if (!r.seconds) return 0;
  return Math.min(100, ((r.elapsed ?? 0) / r.seconds) * 100);
}

export function qualityLine(r: Placement): string | undefined {
  const q = r.quality;
  if (!q || !(Number(q.n) > 0)) return undefined;
  const n = Number(q.n);
  const pct = Math.round(Number(q.fraction_below_gate ?? 0) * 100);
  return `${n} face${n === 1 ? '' : 's'} seen · median quality ${q.p50 ?? '—'} · ${pct}% too poor to use`;
}

// ---- pictures

const loopbackHost = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?\//i;
const dataImage = /^data:image\/(jpeg|png|gif|webp);base64,[A-Za-z0-9+/]+=*$/;

// Pictures come only as data URIs or from the local relay on the loopback interface, so nothing
// from outside can make the page fetch an address of its choosing.
export function safePicture(url: unknown): string {
  if (typeof url !== 'string') return '';
  const u = url.trim();
  return dataImage.test(u) || loopbackHost.test(u) ? u : '';
}

export function jpegData(base64: unknown): string {
  if (typeof base64 !== 'string') return '';
  const b = base64.replace(/\s+/g, '');
  return b ? safePicture(`data:image/jpeg;base64,${b}`) : '';
}

// ---- live view

export function arrivals(events: LiveEvent[] | undefined): LiveEvent[] {
  return (events ?? []).filter((e) => e && (e.type === 'person.new' || e.type === 'person.seen'));
}

export function liveFigures(snap: LiveSnapshot | undefined) {
  const viewing = !!snap?.viewing;
  const cams = snap?.stats?.cameras ?? [];
  const count = cams.length;
  let up: number;
  let poor: number;
  if (viewing) {
    up = Number(snap?.stats?.cameras_up ?? 0) || 0;
    poor = Number(snap?.stats?.fraction_below_gate ?? 0) || 0;
  } else {
    up = cams.filter((c) => c.connected === true).length;
    poor = 0;
    for (const c of cams) {
      const f = c.pipeline?.best_quality?.fraction_below_gate;
      if (typeof f === 'number' && Number.isFinite(f) && f > poor) poor = f;
    }
  }
  return { viewing, count, up, poor };
}

export function camerasTone(count: number, up: number): Tone | undefined {
  if (count === 0) return undefined;
  if (up === 0) return 'bad';
  if (up < count) return 'warn';
  return 'ok';
}

export function poorTone(share: number): Tone {
  return share > 0.5 ? 'bad' : share > 0.2 ? 'warn' : 'ok';
}

export function arrivalDetails(e: LiveEvent): string[] {
  const d = e.data ?? {};
  const age = d.age !== undefined && d.age !== null && d.age !== '' ? String(d.age) : d.age_range;
  return [d.gender, age, d.emotion].filter((v): v is string => typeof v === 'string' && v !== '');
}

// ---- customers

export function parsePurchase(amountText: string, itemsText: string): { amount: number; items: string[] } | undefined {
  const t = amountText.trim();
  if (t === '') return undefined;
  const amount = Number(t);
  if (!Number.isFinite(amount) || amount <= 0) return undefined;
  const items = itemsText.split(',').map((s) => s.trim()).filter(Boolean);
  return { amount, items };
}

// Erasing needs the name typed out; an empty name is never a match, so nothing is erased by a
// click on an empty field.
export function eraseMatches(typed: string, name: string): boolean {
  const want = name.trim().toLowerCase();
  return want !== '' && typed.trim().toLowerCase() === want;
}

export const erasingRoles = ['admin', 'owner', 'manager'];

export function mayErase(role: string | undefined): boolean {
  return !!role && erasingRoles.includes(role);
}

// ---- assistant

export function greeting(now: Date, fullName: string | undefined): string {
  const h = now.getHours();
  const part = h < 12 ? 'Morning' : h < 17 ? 'Afternoon' : 'Evening';
  const first = (fullName ?? '').trim().split(/\s+/)[0];
  return first ? `${part}, ${first}.` : `${part}.`;
}

export function isSignedOutError(text: string): boolean {
  return /session expired|unauthori[sz]ed/i.test(text);
}

export const suggestedQuestions = [
  'Is my shop working right now?',
  'How do I add my camera?',
  'Why has nobody been recognised today?',
  'Who came in this morning?',
];

// A typed amount that would record nothing although something was typed.
export function purchaseProblem(amountText: string): string | undefined {
  if (amountText.trim() === '' || parsePurchase(amountText, '')) return undefined;
  return 'Type the amount as a number above 0, like 12.50 — or leave it blank if they bought nothing.';
}

// ---- date of birth, typed as day, month and year

export interface DateParts {
  day: string;
  month: string;
  year: string;
}

export function dateParts(text: string | undefined): DateParts {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec((text ?? '').trim());
  if (!m) return { day: '', month: '', year: '' };
  return { day: String(Number(m[3])), month: String(Number(m[2])), year: m[1] };
}

// YYYY-MM-DD, empty when all three are empty, or what is wrong with them.
export function dateOfBirth(p: DateParts, today: Date): { value: string } | { error: string } {
  const d = p.day.trim(), m = p.month.trim(), y = p.year.trim();
  if (!d && !m && !y) return { value: '' };
  const wrong = { error: 'Type the date of birth as day, month and year (like 7, 3, 1985), or leave all three empty.' };
  if (!/^\d{1,2}$/.test(d) || !/^\d{1,2}$/.test(m) || !/^\d{4}$/.test(y)) return wrong;
  const day = Number(d), month = Number(m), year = Number(y);
  const date = new Date(year, month - 1, day);
  if (month < 1 || month > 12 || day < 1 || date.getDate() !== day || date.getMonth() !== month - 1) return wrong;
  if (year < 1900 || date > today) return { error: 'That date of birth is not possible — check the year.' };
  const pad = (n: number) => String(n).padStart(2, '0');
  return { value: `${year}-${pad(month)}-${pad(day)}` };
}

// ---- today's figures

export interface TodayFigures {
  visitors: number;
  returning: number;
  purchasers: number;
  revenue: number;
  currency: string;
}

export function todayFigures(footfall: FootfallReport | undefined, sales: SalesReport | undefined): TodayFigures {
  const num = (v: unknown) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  const visitors = num(footfall?.total);
  // A visitor is new on one visit only, so new visitors add up across buckets; the rest returned.
  const fresh = (footfall?.points ?? []).reduce((sum, p) => sum + num(p?.new), 0);
  return {
    visitors,
    returning: Math.max(0, visitors - fresh),
    purchasers: num(sales?.purchasers),
    revenue: num(sales?.revenue),
    currency: sales?.currency ?? '',
  };
}

// A key per arrival that stays with it while newer ones arrive above it, so a new arrival adds
// one card and leaves the others as they are.
export function arrivalKeys(list: LiveEvent[]): string[] {
  const seen = new Map<string, number>();
  return list.map((e) => {
    const base = `${e.type}|${String(e.ts)}|${e.camera_id ?? ''}|${e.data?.label ?? ''}`;
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return n ? `${base}#${n}` : base;
  });
}

// Only what the Live view shows of a snapshot. The engine's statistics carry figures that change
// on every poll (uptime, frame rates); left out, an unchanged shop answers an equal snapshot and
// the view is not drawn again.
export function liveView(snap: LiveSnapshot | undefined): LiveSnapshot {
  const stats = snap?.stats ?? {};
  const out: LiveSnapshot = {
    viewing: !!snap?.viewing,
    stats: {
      cameras: (stats.cameras ?? []).map((c) => {
        const f = c?.pipeline?.best_quality?.fraction_below_gate;
        return {
          camera_id: c?.camera_id,
          connected: c?.connected,
          ...(f !== undefined ? { pipeline: { best_quality: { fraction_below_gate: f } } } : {}),
        };
      }),
      gallery: { identities: stats.gallery?.identities, sightings: stats.gallery?.sightings },
    },
    events: arrivals(snap?.events).map((e) => ({
      type: e.type,
      ts: e.ts,
      camera_id: e.camera_id,
      data: {
        label: e.data?.label,
        gender: e.data?.gender,
        age: e.data?.age,
        age_range: e.data?.age_range,
        emotion: e.data?.emotion,
        similarity: e.data?.similarity,
      },
    })),
  };
  if (stats.cameras_up !== undefined) out.stats!.cameras_up = stats.cameras_up;
  if (stats.fraction_below_gate !== undefined) out.stats!.fraction_below_gate = stats.fraction_below_gate;
  return out;
}

export function checkTone(verdict: string | undefined): Tone {
  switch (verdict) {
    case 'ok': return 'ok';
    case 'warning': return 'warn';
    case 'failed': return 'bad';
    default: return 'idle';
  }
}

// The line above the list of checks.
export function checkSummary(checks: { verdict: string }[] | undefined): { tone: Tone; text: string } {
  const list = checks ?? [];
  const failed = list.filter((c) => c.verdict === 'failed').length;
  const warnings = list.filter((c) => c.verdict === 'warning').length;
  const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
  if (!list.length) return { tone: 'idle', text: 'Not checked yet' };
  if (failed) {
    const more = warnings ? `, ${plural(warnings, 'warning', 'warnings')}` : '';
    return { tone: 'bad', text: `${plural(failed, 'problem', 'problems')} found${more}` };
  }
  if (warnings) return { tone: 'warn', text: `No problems, ${plural(warnings, 'warning', 'warnings')}` };
  return { tone: 'ok', text: 'Everything support asks about looks fine' };
}
