import { useCallback, useEffect, useRef, useState, type DependencyList } from 'react';
import { errorText } from './app';

export interface Poll<T> {
  data: T | undefined;
  error: string | undefined;
  loading: boolean;
  at: number | undefined; // when the data shown was loaded (ms since 1970)
  reload: () => void;
}

// Loads once when shown and then every interval. A tick that finds a load still running is
// skipped, not queued. An explicit reload during a load runs once more when that load ends, so a
// change the user just made is never hidden by an answer that left before it. An answer equal
// to the last one keeps the data it already had, so an unchanged poll redraws nothing.
function jsonText(value: unknown): string | undefined {
  try {
    return JSON.stringify(value);
  } catch {
    return undefined;
  }
}

export function usePoll<T>(loader: () => Promise<T>, interval = 0, deps: DependencyList = []): Poll<T> {
  const [state, setState] = useState<{ data: T | undefined; error: string | undefined; loading: boolean; at?: number }>(
    { data: undefined, error: undefined, loading: true },
  );
  const gen = useRef({ id: 0, running: false, again: false, loader });
  const alive = useRef(true);
  // What is shown, and the data's JSON text, so an update that changes nothing is not made.
  const shown = useRef({ ...state, text: undefined as string | undefined, at: undefined as number | undefined });

  const show = (patch: { data?: T; error: string | undefined }, withData: boolean) => {
    const cur = shown.current;
    let { data, text, at } = cur;
    if (withData) {
      const t = jsonText(patch.data);
      if (t === undefined || t !== text) {
        data = patch.data;
        text = t;
      }
      // Minutes are what staff read, so an unchanged answer redraws at most once a minute.
      const now = Date.now();
      if (at === undefined || Math.floor(now / 60000) !== Math.floor(at / 60000)) at = now;
    }
    if (data === cur.data && patch.error === cur.error && !cur.loading && at === cur.at) return;
    shown.current = { data, error: patch.error, loading: false, text, at };
    setState({ data, error: patch.error, loading: false, at });
  };

  const run = useCallback((explicit: boolean) => {
    const g = gen.current;
    if (g.running) {
      if (explicit) g.again = true;
      return;
    }
    g.running = true;
    const mine = g.id;
    const current = () => gen.current.id === mine && alive.current;
    g.loader().then(
      (value) => {
        if (current()) show({ data: value, error: undefined }, true);
      },
      (err) => {
        if (current()) show({ error: errorText(err) }, false);
      },
    ).finally(() => {
      g.running = false;
      if (g.again && gen.current === g && alive.current) {
        g.again = false;
        run(false);
      }
    });
  }, []);

  useEffect(() => {
    alive.current = true;
    // A new loader starts a new generation: answers of the old one are dropped.
    gen.current = { id: gen.current.id + 1, running: false, again: false, loader };
    run(false);
    const timer = interval > 0 ? setInterval(() => run(false), interval) : undefined;
    return () => {
      if (timer !== undefined) clearInterval(timer);
      alive.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);

  const reload = useCallback(() => run(true), [run]);
  return { data: state.data, error: state.error, loading: state.loading, at: state.at, reload };
}
