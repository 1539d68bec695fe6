import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePoll, type Poll } from '../src/poll';

interface Pending<T> {
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

function harness(interval: number) {
  const pending: Pending<string>[] = [];
  const calls: string[] = [];
  const loader = vi.fn((tag: string) => new Promise<string>((resolve, reject) => {
    calls.push(tag);
    pending.push({ resolve, reject });
  }));
  let last: Poll<string> | undefined;
  function View({ tag }: { tag: string }) {
    last = usePoll(() => loader(tag), interval, [tag]);
    return null;
  }
  return { pending, calls, loader, View, poll: () => last! };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('usePoll', () => {
  it('skips ticks while a load runs, then polls again', async () => {
    const h = harness(1000);
    render(<h.View tag="a" />);
    expect(h.calls).toEqual(['a']);
    expect(h.poll().loading).toBe(true);
    await act(async () => { vi.advanceTimersByTime(3500); });
    expect(h.calls).toEqual(['a']);
    await act(async () => { h.pending[0].resolve('one'); });
    expect(h.poll()).toMatchObject({ data: 'one', error: undefined, loading: false });
    await act(async () => { vi.advanceTimersByTime(1000); });
    expect(h.calls).toEqual(['a', 'a']);
  });

  it('keeps the last data on failure and clears the error on the next success', async () => {
    const h = harness(1000);
    render(<h.View tag="a" />);
    await act(async () => { h.pending[0].resolve('one'); });
    await act(async () => { vi.advanceTimersByTime(1000); });
    await act(async () => { h.pending[1].reject(new Error('engine not reachable')); });
    expect(h.poll()).toMatchObject({ data: 'one', error: 'engine not reachable', loading: false });
    await act(async () => { vi.advanceTimersByTime(1000); });
    await act(async () => { h.pending[2].resolve('two'); });
    expect(h.poll()).toMatchObject({ data: 'two', error: undefined });
  });

  it('turns loading off after a first failure', async () => {
    const h = harness(0);
    render(<h.View tag="a" />);
    await act(async () => { h.pending[0].reject(undefined); });
    expect(h.poll()).toMatchObject({ loading: false, error: 'Something went wrong.', data: undefined });
  });

  it('loads once with no interval', async () => {
    const h = harness(0);
    render(<h.View tag="a" />);
    await act(async () => { h.pending[0].resolve('x'); });
    await act(async () => { vi.advanceTimersByTime(60_000); });
    expect(h.calls).toEqual(['a']);
  });

  it('loads at once with a new loader when a dependency changes and drops the old answer', async () => {
    const h = harness(30_000);
    const view = render(<h.View tag="a" />);
    view.rerender(<h.View tag="ab" />);
    expect(h.calls).toEqual(['a', 'ab']);
    await act(async () => { h.pending[1].resolve('for ab'); });
    await act(async () => { h.pending[0].resolve('for a'); });
    expect(h.poll().data).toBe('for ab');
  });

  it('runs an explicit reload once more after the running load, never two at once', async () => {
    const h = harness(30_000);
    render(<h.View tag="a" />);
    act(() => { h.poll().reload(); h.poll().reload(); });
    expect(h.calls).toEqual(['a']);
    await act(async () => { h.pending[0].resolve('stale'); });
    expect(h.calls).toEqual(['a', 'a']);
    await act(async () => { h.pending[1].resolve('fresh'); });
    expect(h.poll().data).toBe('fresh');
    expect(h.calls).toEqual(['a', 'a']);
  });

  it('stops and drops answers after the view is removed', async () => {
    const h = harness(1000);
    const view = render(<h.View tag="a" />);
    const before = h.poll();
    view.unmount();
    await act(async () => { h.pending[0].resolve('late'); });
    await act(async () => { vi.advanceTimersByTime(5000); });
    expect(h.calls).toEqual(['a']);
    expect(before.data).toBeUndefined();
  });

  it('keeps the data it has, and draws nothing, when an answer equals the last one', async () => {
    const pending: Pending<unknown>[] = [];
    let renders = 0;
    let last: Poll<unknown> | undefined;
    function View() {
      renders++;
      last = usePoll(() => new Promise((resolve, reject) => pending.push({ resolve, reject })), 1000);
      return null;
    }
    render(<View />);
    await act(async () => { pending[0].resolve({ events: [{ ts: 1 }] }); });
    const first = last!.data;
    const drawn = renders;
    await act(async () => { vi.advanceTimersByTime(1000); });
    await act(async () => { pending[1].resolve({ events: [{ ts: 1 }] }); });
    expect(last!.data).toBe(first);
    expect(renders).toBe(drawn);
    await act(async () => { vi.advanceTimersByTime(1000); });
    await act(async () => { pending[2].resolve({ events: [{ ts: 2 }, { ts: 1 }] }); });
    expect(last!.data).toEqual({ events: [{ ts: 2 }, { ts: 1 }] });
    expect(renders).toBeGreaterThan(drawn);
  });
});
