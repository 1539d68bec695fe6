import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type FormEvent } from 'react';
import { appOps, errorText, type Customer, type Photo, type Profile, type SessionInfo, type Visit } from './app';
import { currencySign, datePartOrder, formatDate, formatDay, formatDayTime, type DatePart } from './format';
import { usePoll } from './poll';
import {
  amountExample,
  customerInitials,
  customerName,
  dateOfBirth,
  dateParts,
  eraseMatches,
  mayErase,
  parsePurchase,
  purchaseProblem,
  safePicture,
  steadyOrder,
} from './rules';
import { shopCurrency } from './shop';
import { ErrorLine, HeadOfficeLine, Icon, Pill, Sheet, Tile, useDialogs } from './ui';

export function CustomersPage({ session }: { session: SessionInfo }) {
  const [search, setSearch] = useState('');
  const list = usePoll<Customer[]>(() => appOps.customers(search, 200), 30000, [search]);
  const [open, setOpen] = useState<Customer | undefined>();
  const [saved, setSaved] = useState<string | undefined>();
  // Rows keep their places between polls, so a click lands on the person it was aimed at.
  const order = useRef<{ search: string; ids: string[] }>({ search: search.trim(), ids: [] });
  const [added, setAdded] = useState(0);
  const people = useMemo(() => {
    if (order.current.search !== search.trim()) order.current = { search: search.trim(), ids: [] };
    const steady = steadyOrder(order.current.ids, list.data ?? []);
    order.current.ids = steady.order;
    if (steady.added) queueMicrotask(() => setAdded(steady.added));
    return steady.rows;
  }, [list.data, search]);
  useEffect(() => {
    if (!saved) return;
    const t = setTimeout(() => setSaved(undefined), 6000);
    return () => clearTimeout(t);
  }, [saved]);
  const n = people.length;
  const withDetails = people.filter((c) => c.has_profile).length;
  const returning = people.filter((c) => Number(c.visit_count) > 1).length;
  const consent = people.filter((c) => c.has_consent).length;

  const done = (what?: string) => {
    setOpen(undefined);
    if (what) setSaved(what);
    list.reload();
  };

  return (
    <div className="page">
      <header className="page-head row between">
        <div>
          <h1>Customers</h1>
          <p className="muted">Everyone this business has recognised. Fill in details once and they are known at every store.</p>
        </div>
        <label className="search">
          <Icon name="search" />
          <input type="search" placeholder="Search by name or phone" aria-label="Search by name or phone"
            value={search} onChange={(e) => setSearch(e.target.value)} />
        </label>
      </header>
      <HeadOfficeLine error={list.error} at={list.at} onRetry={list.reload} />
      <p className="saved-note" role="status">
        {saved && <><Icon name="check" size={16} /> {saved}</>}
        {!saved && added > 0 && `${added} new ${added === 1 ? 'customer' : 'customers'} added at the top of the list`}
      </p>
      <div className="tiles">
        <Tile label="Known people" value={n || '—'} />
        <Tile label="With details" value={withDetails || '—'} small={n ? `${Math.round((withDetails / n) * 100)}% captured` : undefined} />
        <Tile label="Returning" value={returning || '—'} />
        <Tile label="With consent" value={consent || '—'} />
      </div>
      {list.data && n === 0 ? (
        <div className="empty panel">
          <strong>No customers yet</strong>
          <p className="muted">They appear here the first time a camera recognises them. Click one to add a name and phone number.</p>
        </div>
      ) : (
        <table className="table">
          <thead>
            <tr>
              <th>Customer</th><th>Phone</th><th>Visits</th><th>First seen</th><th>Last seen</th><th>Details</th>
            </tr>
          </thead>
          <tbody>
            {people.map((c) => (
              <tr key={c.id} tabIndex={0} className="clickable" onClick={() => setOpen(c)}
                onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), setOpen(c))}>
                <td>
                  {c.full_name ? (
                    <>{c.full_name}{c.ref ? <span className="muted"> · {c.ref}</span> : null}</>
                  ) : (
                    <span className="muted">{c.label}</span>
                  )}
                </td>
                <td>{c.phone || '—'}</td>
                <td>{c.visit_count ?? 0}</td>
                <td>{formatDay(c.first_seen_at)}</td>
                <td>{formatDay(c.last_seen_at)}</td>
                <td><Pill tone={c.has_profile ? 'ok' : 'warn'}>{c.has_profile ? 'captured' : 'needed'}</Pill></td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {open && <CustomerSheet customer={open} session={session} onClose={() => setOpen(undefined)} onDone={done} />}
    </div>
  );
}

const hiddenDetails = [
  ['gender', 'gender'],
  ['date_of_birth', 'date of birth'],
  ['notes', 'notes'],
] as const;

// What head office has stored is read before the sheet can be edited: a save replaces the whole
// profile, so a field the sheet did not show would otherwise be erased unseen.
export function CustomerSheet(props: {
  customer: Customer;
  session: SessionInfo;
  onClose: () => void;
  onDone: (saved?: string) => void;
}) {
  const { customer: c, onClose } = props;
  const stored = usePoll<Profile | null>(() => appOps.visitorProfile(c.id), 0, [c.id]);
  const [unsaved, setUnsaved] = useState(false);
  const profile = stored.data && stored.data.visitor_id === c.id ? stored.data : undefined;
  const customer: Customer = profile
    ? {
        ...c,
        full_name: profile.full_name,
        phone: profile.phone,
        email: profile.email,
        gender: profile.gender ?? '',
        date_of_birth: profile.date_of_birth ?? '',
        notes: profile.notes ?? '',
        has_consent: !!profile.consent,
      }
    : c;
  return (
    <Sheet label={customerName(c) || 'Customer'} wide unsaved={unsaved} onClose={onClose}>
      {stored.loading ? (
        <div className="sheet-body">
          <div className="sheet-head">
            <h2 className="grow">{customerName(c)}</h2>
            <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>✕</button>
          </div>
          <p className="muted" role="status">Loading what head office keeps about this customer…</p>
        </div>
      ) : (
        <SheetForm {...props} customer={customer} readError={stored.error} onUnsaved={setUnsaved} />
      )}
    </Sheet>
  );
}

function SheetForm({ customer: c, session, onClose, onDone, readError, onUnsaved }: {
  customer: Customer;
  session: SessionInfo;
  onClose: () => void;
  onDone: (saved?: string) => void;
  readError?: string;
  onUnsaved: (unsaved: boolean) => void;
}) {
  // Without head office's stored profile, these three may be stored and yet not shown here.
  const unseen = c.has_profile ? hiddenDetails.filter(([k]) => c[k] === undefined) : [];
  const [saved, setSaved] = useState(() => ({
    full_name: c.full_name ?? '',
    phone: c.phone ?? '',
    email: c.email ?? '',
    gender: c.gender ?? '',
    birth: dateParts(c.date_of_birth),
    notes: c.notes ?? '',
    consent: !!c.has_consent,
  }));
  const [form, setForm] = useState(saved);
  const [amount, setAmount] = useState('');
  const [items, setItems] = useState('');
  const [currency, setCurrency] = useState('');
  const [photo, setPhoto] = useState<Photo | undefined>();
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [erasing, setErasing] = useState(false);
  const dialogs = useDialogs();
  const ids = useId();
  const name = customerName(c);
  const changed = JSON.stringify(form) !== JSON.stringify(saved);
  const unsaved = changed || amount.trim() !== '' || items.trim() !== '';
  // Before the next input is handled: a click beside the sheet right after typing must ask first.
  useLayoutEffect(() => onUnsaved(unsaved), [unsaved, onUnsaved]);

  useEffect(() => {
    let alive = true;
    appOps.visitorPhoto(c.id).then(
      (p) => alive && setPhoto(p ?? { reason: '' }),
      () => alive && setPhoto({ reason: '' }),
    );
    shopCurrency().then((cur) => alive && setCurrency(cur), () => undefined);
    return () => {
      alive = false;
    };
  }, [c.id]);

  const picture = photo?.available ? safePicture(photo.url) : '';
  const count = Number(c.visit_count ?? 0);
  let line = `${count} visit${count === 1 ? '' : 's'}`;
  if (c.last_seen_at) line += ` · last seen ${formatDate(c.last_seen_at)}`;
  if (photo && !photo.available && photo.reason) line += ` · ${photo.reason}`;

  const set = (k: 'full_name' | 'phone' | 'email' | 'gender' | 'notes') => (e: { target: { value: string } }) =>
    setForm((f) => ({ ...f, [k]: e.target.value }));
  const setBirth = (part: DatePart) => (e: { target: { value: string } }) =>
    setForm((f) => ({ ...f, birth: { ...f.birth, [part]: e.target.value } }));

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (saving) return;
    const problem = purchaseProblem(amount);
    const birth = dateOfBirth(form.birth, new Date());
    if (problem || 'error' in birth) {
      setError(problem ?? ('error' in birth ? birth.error : undefined));
      return;
    }
    // A profile is replaced whole: say so before stored details this sheet could not show go.
    const cleared = unseen.filter(([k]) => (k === 'date_of_birth' ? birth.value : form[k]) === '').map(([, label]) => label);
    if (changed && cleared.length) {
      const yes = await dialogs.confirm(
        `Saving replaces everything head office keeps about ${name || 'this customer'}. The ${joinWords(cleared)} ` +
          `saved earlier cannot be shown here, so ${cleared.length === 1 ? 'it' : 'they'} will be cleared unless you ` +
          `type ${cleared.length === 1 ? 'it' : 'them'} in again.`,
        'Save and replace',
      );
      if (!yes) return;
    }
    setSaving(true);
    setError(undefined);
    try {
      if (changed) {
        const { birth: _, ...rest } = form;
        const profile: Profile = { visitor_id: c.id, ...rest, date_of_birth: birth.value };
        await appOps.saveProfile(profile);
        // Saved: a retry after a failed purchase sends only the purchase.
        setSaved(form);
      }
      const purchase = parsePurchase(amount, items);
      if (purchase) await appOps.recordPurchase(c.id, purchase.amount, purchase.items, '');
      const who = form.full_name.trim() || name || 'this customer';
      onDone(changed && purchase ? `Saved ${who}’s details and purchase`
        : purchase ? `Saved ${who}’s purchase` : changed ? `Saved ${who}’s details` : undefined);
    } catch (err) {
      setError(errorText(err));
      setSaving(false);
    }
  };

  const sign = currencySign(currency);
  return (
      <form className="sheet-body" onSubmit={save}>
        <div className="sheet-head">
          {picture ? (
            <img className="face" src={picture} alt={`Photo of ${name}`}
              onError={() => setPhoto({ reason: 'The photo could not be loaded.' })} />
          ) : (
            <span className="face placeholder" role="img" aria-label={`No photo of ${name}`}>{customerInitials(name, c.ref)}</span>
          )}
          <div className="grow">
            <h2>{name}</h2>
            <div className="muted small">{line}</div>
          </div>
          <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>✕</button>
        </div>
        <ErrorLine error={error} />

        <section className="section">
          <h3>Customer details</h3>
          {readError && (
            <p className="small tone-text-warn" role="status">
              What head office keeps about this customer could not be read ({readError}).
            </p>
          )}
          {unseen.length > 0 && (
            <p className="note small" id={`${ids}-unseen`}>
              <Icon name="warning" size={16} />
              <span>
                The {joinWords(unseen.map(([, label]) => label))} saved for this customer stay at head office but are not
                sent to this PC, so {unseen.length === 1 ? 'that field starts' : 'those fields start'} empty. Change
                nothing here and they are kept; saving changed details replaces them.
              </span>
            </p>
          )}
          <label className="field"><span>Full name</span><input autoFocus value={form.full_name} onChange={set('full_name')} /></label>
          <div className="row fields">
            <label className="field grow"><span>Phone</span><input type="tel" value={form.phone} onChange={set('phone')} /></label>
            <label className="field grow"><span>Email</span><input type="email" value={form.email} onChange={set('email')} /></label>
          </div>
          <div className="row fields">
            <label className="field grow">
              <span>Gender</span>
              <select value={form.gender} onChange={set('gender')} className={form.gender ? undefined : 'is-empty'}>
                <option value="">Not recorded</option>
                <option value="Female">Female</option>
                <option value="Male">Male</option>
                <option value="Other">Other</option>
              </select>
            </label>
            <fieldset className="field grow date-parts">
              <legend>Date of birth</legend>
              <div className="row">
                {datePartOrder().map((part) => (
                  <label key={part} className={`field date-${part}`}>
                    <span>{partNames[part]}</span>
                    <input inputMode="numeric" autoComplete="off" maxLength={part === 'year' ? 4 : 2}
                      value={form.birth[part]} onChange={setBirth(part)} />
                  </label>
                ))}
              </div>
            </fieldset>
          </div>
          <label className="field">
            <span>Notes</span>
            <textarea rows={3} placeholder="Preferences, sizes, anything worth remembering" value={form.notes} onChange={set('notes')} />
          </label>
        </section>

        <section className="section">
          <h3>Purchase (optional)</h3>
          <div className="row fields">
            <div className="field">
              <label className="field-label" htmlFor={`${ids}-amount`}>Amount</label>
              <div className="money">
                {sign && <span className="money-sign" id={`${ids}-sign`} title={currency}>{sign}</span>}
                <input id={`${ids}-amount`} inputMode="decimal" autoComplete="off" placeholder={`e.g. ${amountExample()}`}
                  aria-describedby={sign ? `${ids}-sign` : undefined} value={amount} onChange={(e) => setAmount(e.target.value)} />
              </div>
            </div>
            <label className="field grow"><span>Items</span>
              <input autoComplete="off" placeholder="e.g. shirt, belt" value={items} onChange={(e) => setItems(e.target.value)} />
            </label>
          </div>
          <small className="muted">Leave the amount blank if they did not buy anything — a visit without a sale is still worth recording.</small>
        </section>

        <section className="section">
          <h3>Consent</h3>
          <label className="check">
            <input type="checkbox" checked={form.consent} onChange={(e) => setForm((f) => ({ ...f, consent: e.target.checked }))} />
            <span>This customer agreed to us keeping their details and recognising them on future visits.</span>
          </label>
          <small className="muted">Recorded with the date and who collected it. They can withdraw it at any time, which erases their face data.</small>
        </section>

        <section className="section">
          <h3>Visits</h3>
          <VisitTimeline customer={c} />
        </section>

        <div className="row end sheet-actions">
          <button type="button" className="btn" onClick={onClose}>Cancel</button>
          <button type="submit" className="btn primary" disabled={saving}>{saving ? 'Saving…' : 'Save'}</button>
        </div>

        {mayErase(session.user?.role) && (
          erasing ? (
            <EraseConfirm customer={c} onErased={() => onDone(`Erased ${name}`)} onCancel={() => setErasing(false)} />
          ) : (
            <section className="section danger-zone">
              <h3>At the customer's request</h3>
              <p className="muted small">
                Erase this person's face data, photo and details. Their past visits stay in your footfall figures,
                without their name.
              </p>
              <button type="button" className="btn danger" onClick={() => setErasing(true)}>Erase this customer…</button>
            </section>
          )
        )}
      </form>
  );
}

const partNames: Record<DatePart, string> = { day: 'Day', month: 'Month', year: 'Year' };

function joinWords(words: readonly string[]): string {
  return words.length < 2 ? (words[0] ?? '') : `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`;
}

export function VisitTimeline({ customer }: { customer: Customer }) {
  const visits = usePoll<Visit[]>(() => appOps.visitorHistory(customer.id, 50), 0, [customer.id]);
  if (visits.loading) return <p className="muted small">Loading visits…</p>;
  if (visits.error && !visits.data) return <p className="small tone-text-bad">Could not load visits: {visits.error}</p>;
  const list = visits.data ?? [];
  if (!list.length) return <p className="muted small">No recorded visits yet.</p>;
  return (
    <ul className="timeline">
      {list.map((v, i) => (
        <li key={v.id ?? i}>
          <span className="mono small">{formatDayTime(v.occurred_at)}</span>
          <span>{v.site || 'this store'}{v.camera_id ? ` · ${v.camera_id}` : ''}</span>
          {v.is_new_visitor && <span className="tag tone-ok">first visit</span>}
        </li>
      ))}
    </ul>
  );
}

export function EraseConfirm({ customer, onErased, onCancel }: {
  customer: Customer;
  onErased: () => void;
  onCancel: () => void;
}) {
  const name = customerName(customer);
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();

  const erase = async () => {
    setBusy(true);
    setError(undefined);
    try {
      await appOps.forgetCustomer(customer.id);
      onErased();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <section className="section danger-zone" aria-label="Erase">
      <h3>Erase {name}?</h3>
      <div className="two-cols">
        <div>
          <h4>Deleted for good</h4>
          <ul>
            <li>Their face data — they will not be recognised again</li>
            <li>Their photo</li>
            <li>Their name, phone, email and notes</li>
          </ul>
        </div>
        <div>
          <h4>Kept</h4>
          <ul>
            <li>Past visits, with their name removed — your footfall figures do not change</li>
            <li>The consent record, marked withdrawn, as proof of what was agreed</li>
          </ul>
        </div>
      </div>
      <p className="small">This cannot be undone. If they come back they will be recorded as a new customer.</p>
      <ErrorLine error={error} />
      <label className="field">
        <span>Type <strong>{name}</strong> to confirm</span>
        <input autoFocus autoComplete="off" value={typed} onChange={(e) => setTyped(e.target.value)} />
      </label>
      <div className="row end">
        <button type="button" className="btn" onClick={onCancel}>Cancel</button>
        <button type="button" className="btn danger" disabled={busy || !eraseMatches(typed, name)} onClick={erase}>
          {busy ? 'Erasing…' : 'Erase permanently'}
        </button>
      </div>
    </section>
  );
}
