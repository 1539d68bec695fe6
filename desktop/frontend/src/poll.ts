import { useCallback, useEffect, useRef, useState, type DependencyList } from 'react';
import { errorText } from './app';

export interface Poll<T> {
  data: T | undefined;
  error: string | undefined;
  loading: boolean;
  reload: () => void;
}

// Loads once when shown and then every interval. A tick that finds a load still running is
// skipped, not queued. An explicit reload during a load runs once more when that load ends, so a
// change the user just made is never hidden by an answer that left before it.
export function usePoll<T>(loader: () => Promise<T>, interval = 0, deps: DependencyList = []): Poll<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [loading, setLoading] = useState(true);
  const gen = useRef({ id: 0, running: false, again: false, loader });
  const alive = useRef(true);

  const run = useCallback((explicit: boolean) => {
    const g = gen.current;
    if (g.running) {
      if (explicit) g.again = true;
      return;
    }
    g.running = true;
    const mine = g.id;
    const finish = () => {
      if (gen.current.id !== mine || !alive.current) return false;
      setLoading(false);
      return true;
    };
    g.loader().then(
      (value) => {
        if (finish()) {
          setData(value);
          setError(undefined);
        }
      },
      (err) => {
        if (finish()) setError(errorText(err));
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
  return { data, error, loading, reload };
}
