import type { Camera, Customer, EngineStatus, FootfallReport, LiveEvent, LiveSnapshot, PipelineStatus, Placement, SalesReport, TestResult } from './app';

export type Tone = 'ok' | 'warn' | 'bad' | 'idle';

// ---- engine box

export function downloadingText(p: { what?: string; percent?: number }): string {
  return `Downloading ${p.what ?? ''}… ${p.percent ?? 0}%`;
}

// Where recognition stands for this PC. Only a PC without the engine ("missing") shows the
// shops as head office sees them; a stopped or failing engine here is said as such.
export type EngineWhere = 'loading' | 'running' | 'starting' | 'stopped' | 'failing' | 'elsewhere' | 'missing';

const engineMissing = /not installed on this computer/i;

export function engineWhere(s: EngineStatus | undefined): EngineWhere {
  if (!s) return 'loading';
  // The state is the runner's own, wherever it runs: an agent or the service recognising people
  // is as good as this window doing it.
  if (s.state === 'running') return s.reachable ? 'running' : 'starting';
  if (s.state === 'starting') return 'starting';
  if (s.state === 'failed' || s.state === 'backoff') return 'failing';
  // Stopped here, yet an engine answers: one this PC's programs didn't start.
  if (s.reachable && (!s.runner || s.runner.here)) return 'elsewhere';
  if (engineMissing.test(s.error ?? '')) return 'missing';
  return 'stopped';
}

// Start and Stop act on the engine unless whoever runs it says they cannot.
export function engineControl(s: EngineStatus | undefined): { can: boolean; note: string } {
  const r = s?.runner;
  if (r && r.can_control === false) return { can: false, note: r.note || 'Recognition on this PC is run by another program.' };
  return { can: true, note: r?.note ?? '' };
}

export function engineLine(s: EngineStatus | undefined): { tone: Tone; text: string } {
  const st = s ?? { state: 'stopped' };
  const r = st.runner;
  if (r && !r.here && r.who && r.who !== 'window') {
    return { tone: st.reachable ? 'ok' : 'warn', text: r.who === 'service' ? 'Run by the Corvane service' : 'Run by the Corvane agent' };
  }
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
  if (Number(r.width) > 0 && Number(r.width) < 1280) return 'Connected — but the picture is small, so faces far from the camera may be missed';
  return 'Connected — the camera sends a clear picture';
}

// What to do about a failed test, in the words of someone who set up the camera.
export function testAdvice(error: string | undefined): string {
  const e = (error ?? '').toLowerCase();
  if (/401|unauthori[sz]ed|password|credentials/.test(e)) return 'The camera refused the username or password. Check them in the camera’s own app.';
  if (e.includes('could not open')) return 'The address is reachable but the stream would not open. This is usually the stream path or the camera’s username and password — pick your camera’s make above to fill in the usual path for it.';
  if (/timed? ?out|no route|unreachable|refused/.test(e)) return 'Nothing answered at that address. Check the address, and that the camera has power and its cable is in.';
  return '';
}

// A camera's name for staff: its label, else its fixed name.
export function cameraTitle(c: { label?: unknown; camera_id?: unknown; id?: unknown }): string {
  const pick = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
  return pick(c.label) || pick(c.camera_id) || pick(c.id);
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

export function proof(r: Placement | undefined, recognised = 0): { proven: boolean; tag: string; text: string } {
  const noCheck = !r || r.running || !r.verdict || r.verdict === 'starting';
  // What the camera has done counts as much as a walk-past check.
  if (recognised > 0 && (noCheck || r?.verdict !== 'good')) {
    return { proven: true, tag: 'Recognising people', text: `Has recognised ${recognised} ${recognised === 1 ? 'visit' : 'visits'} recently.` };
  }
  if (noCheck) {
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
  const p50 = Number(q.p50);
  const typical = !Number.isFinite(p50) ? '' : p50 >= 0.7 ? ' · most were sharp' : p50 >= 0.5 ? ' · most were fair' : ' · most were poor';
  return `${n} face${n === 1 ? '' : 's'} seen${typical} · ${pct}% too poor to use`;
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
  let count = cams.length;
  let up: number;
  let poor: number;
  if (viewing) {
    // Head office's view has no camera list; its totals say how many there are.
    count = Math.max(count, Number(snap?.stats?.cameras_total ?? 0) || 0);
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

// The decimal and grouping signs of the PC's locale ("," and "." in German).
export function numberSigns(locale?: string): { decimal: string; group: string } {
  const parts = new Intl.NumberFormat(locale).formatToParts(12345.5);
  return {
    decimal: parts.find((p) => p.type === 'decimal')?.value ?? '.',
    group: parts.find((p) => p.type === 'group')?.value ?? ',',
  };
}

// An amount as the PC's locale writes it: "12,50" in German, "12.50" in English; grouping signs
// only between groups of three digits. A point is always read as a decimal sign where the
// locale's own is a comma but no comma was typed, so "12.50" works everywhere.
export function parseAmount(text: string, locale?: string): number | undefined {
  if (text.includes('-')) return undefined;
  let t = text.trim().replace(/^[^\d]+|[^\d]+$/g, '').replace(/[\s\u00a0\u202f']/g, '');
  if (t === '') return undefined;
  const { decimal } = numberSigns(locale);
  const other = decimal === ',' ? '.' : ',';
  if (decimal === ',' && !t.includes(',') && /^\d+\.\d{1,2}$/.test(t)) t = t.replace('.', ',');
  const [whole, frac, extra] = t.split(decimal);
  if (extra !== undefined) return undefined;
  if (whole.includes(other) && !new RegExp(`^\\d{1,3}(\\${other}\\d{3})+$`).test(whole)) return undefined;
  const digits = whole.split(other).join('');
  if (!/^\d+$/.test(digits) || (frac !== undefined && !/^\d+$/.test(frac))) return undefined;
  const n = Number(frac !== undefined ? `${digits}.${frac}` : digits);
  return Number.isFinite(n) ? n : undefined;
}

export function parsePurchase(amountText: string, itemsText: string, locale?: string): { amount: number; items: string[] } | undefined {
  const t = amountText.trim();
  if (t === '') return undefined;
  const amount = parseAmount(t, locale);
  if (amount === undefined || amount <= 0) return undefined;
  const items = itemsText.split(',').map((s) => s.trim()).filter(Boolean);
  return { amount, items };
}

// "12.50" or "12,50" as the locale writes it.
export function amountExample(locale?: string): string {
  return (12.5).toLocaleString(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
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
export function purchaseProblem(amountText: string, locale?: string): string | undefined {
  if (amountText.trim() === '' || parsePurchase(amountText, '', locale)) return undefined;
  return `Type the amount as a number above 0, like ${amountExample(locale)} — or leave it blank if they bought nothing.`;
}

// ---- Check this PC, in the view's words (the copied report keeps the technical ones)

export function plainFound(text: string, locale?: string): string {
  return text
    .replace(/\b(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2})(?::\d{2}(?:\.\d+)?)?(?:Z| UTC)/g, (_, d: string, t: string) => {
      const at = new Date(`${d}T${t}:00Z`);
      return Number.isNaN(at.getTime()) ? `${d} ${t}`
        : at.toLocaleString(locale, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
    })
    .replace(/ \(process \d+\)/g, '')
    .replace(/, as [\w.$\\-]+/g, '')
    .replace(/\s*\([^)]*-doctor[^)]*\)/g, '')
    .replace(/\s*\b[\w.-]+-doctor\b/g, '');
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
  const points = footfall?.points ?? [];
  // Head office's own count of returning visitors when it gives one, so the figure agrees with the
  // "returning" tags; else a visitor is new on one visit only and the rest returned.
  const given = points.some((p) => p && p.returning !== undefined);
  const fresh = points.reduce((sum, p) => sum + num(p?.new), 0);
  const back = points.reduce((sum, p) => sum + num(p?.returning), 0);
  return {
    visitors,
    returning: given ? Math.min(visitors, back) : Math.max(0, visitors - fresh),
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
        ...(e.data?.identity_id !== undefined ? { identity_id: e.data.identity_id } : {}),
        ...(e.data?.visitor_id ? { visitor_id: e.data.visitor_id } : {}),
      },
    })),
  };
  if (stats.cameras_total !== undefined) out.stats!.cameras_total = stats.cameras_total;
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

// ---- steady lists

// The list in the order it was first shown: people already listed keep their places while their
// figures change, newcomers go on top, and people head office no longer lists drop out. Returns
// the rows and how many are new since the last order.
export function steadyOrder<T extends { id: string }>(order: string[], list: T[]): { rows: T[]; order: string[]; added: number } {
  const byId = new Map(list.map((c) => [c.id, c]));
  const known = new Set(order);
  const fresh = list.filter((c) => !known.has(c.id));
  const kept = order.filter((id) => byId.has(id)).map((id) => byId.get(id)!);
  const rows = [...fresh, ...kept];
  return { rows, order: rows.map((c) => c.id), added: order.length ? fresh.length : 0 };
}

// ---- sending to head office

export type Sending = { tone: Tone; state: 'sending' | 'waiting' | 'offline' | 'unlinked' };

// Head office's broker can drop a PC without the connection noticing at once: visits that keep
// waiting while nothing is delivered mean nothing is reaching head office.
export const WAITING_TOO_LONG_MS = 30_000;

export function sendingState(status: PipelineStatus, waitingSince: number | undefined, now: number): Sending {
  if (!status.claimed) return { tone: 'idle', state: 'unlinked' };
  if (!status.broker_up) return { tone: 'bad', state: 'offline' };
  const last = status.last_delivery ? Date.parse(status.last_delivery) : NaN;
  const delivering = Number.isFinite(last) && now - last < WAITING_TOO_LONG_MS;
  if (Number(status.queued) > 0 && waitingSince !== undefined && now - waitingSince >= WAITING_TOO_LONG_MS && !delivering) {
    return { tone: 'warn', state: 'waiting' };
  }
  return { tone: 'ok', state: 'sending' };
}

// ---- today on Live

// How many of the listed arrivals came today, or undefined when the list cannot tell: it holds
// only the engine's latest 40 events, and starts again when the engine does.
export function arrivalsToday(list: LiveEvent[], now: Date, runningSince: string | undefined): number | undefined {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const since = runningSince ? Date.parse(runningSince) : NaN;
  if (!Number.isFinite(since) || since > midnight || list.length >= 40) return undefined;
  return list.filter((e) => {
    const t = typeof e.ts === 'number' ? e.ts * 1000 : Date.parse(String(e.ts ?? ''));
    return Number.isFinite(t) && t >= midnight;
  }).length;
}

// ---- names on Live

export interface KnownPerson {
  visitor_id?: string;
  camera_id?: string;
  occurred_at?: string;
}

// Head office's arrivals matched to the engine's events by camera and time: the engine's own
// identity number then stands for head office's visitor, and that visitor's name is shown.
export function matchIdentities(
  events: LiveEvent[],
  arrivalsFromHeadOffice: KnownPerson[],
  known: Map<string, string>,
): Map<string, string> {
  const out = new Map(known);
  for (const e of events) {
    const id = e.data?.identity_id;
    if (id === undefined || id === null || out.has(String(id))) continue;
    const t = typeof e.ts === 'number' ? e.ts * 1000 : Date.parse(String(e.ts ?? ''));
    if (!Number.isFinite(t)) continue;
    const hit = arrivalsFromHeadOffice.find((a) =>
      a.visitor_id && a.camera_id === e.camera_id && Math.abs(Date.parse(a.occurred_at ?? '') - t) < 2000);
    if (hit?.visitor_id) out.set(String(id), hit.visitor_id);
  }
  return out;
}

export function arrivalName(e: LiveEvent, visitors: Map<string, string>, names: Map<string, string>): string {
  const id = e.data?.identity_id;
  const vid = e.data?.visitor_id || (id !== undefined && id !== null ? visitors.get(String(id)) : undefined);
  const name = vid ? names.get(vid) : undefined;
  return name || e.data?.label || 'Unrecognised';
}

// ---- plain words

export function likeness(similarity: number): string {
  if (similarity >= 0.75) return 'very good likeness';
  if (similarity >= 0.55) return 'good likeness';
  if (similarity >= 0.4) return 'fair likeness';
  return 'weak likeness';
}

// ---- head office trouble, in plain words

export function headOfficeTrouble(error: string, loadedAt: string | undefined): string {
  const since = loadedAt ? ` — showing what was last loaded at ${loadedAt}` : '';
  if (/session expired|unauthori[sz]ed/i.test(error)) return `You are signed out of head office. Sign in again to see the latest${since ? `; ${since.slice(3)}` : ''}.`;
  if (/cannot reach|deadline|timed? ?out|connection|refused|unreachable/i.test(error)) {
    return `Head office can't be reached${since}.`;
  }
  return `Head office could not answer just now${since}.`;
}
