import { afterEach, describe, expect, it } from 'vitest';
import { appOps, callApp, errorText, inApp } from '../src/app';

afterEach(() => {
  delete window.corvaneApp;
});

describe('callApp', () => {
  it('fails with the method name outside the app', async () => {
    expect(inApp()).toBe(false);
    await expect(callApp('Session')).rejects.toThrow('Session is unavailable — run this inside the Corvane app');
  });

  it('fails for a method the app does not have', async () => {
    window.corvaneApp = {};
    expect(inApp()).toBe(true);
    await expect(appOps.live()).rejects.toThrow('Live is unavailable — run this inside the Corvane app');
  });

  it('forwards arguments unchanged and in order, and passes errors through', async () => {
    const seen: unknown[][] = [];
    window.corvaneApp = {
      RecordPurchase: async (...args: unknown[]) => { seen.push(args); return null; },
      StartPlacementCheck: async () => { throw 'engine POST /api/cameras/door/commission: 404 Not Found: no such camera'; },
    };
    await appOps.recordPurchase('v1', 12.5, ['shirt'], '');
    expect(seen).toEqual([['v1', 12.5, ['shirt'], '']]);
    await expect(appOps.startPlacement('door', 25)).rejects.toBe(
      'engine POST /api/cameras/door/commission: 404 Not Found: no such camera',
    );
  });
});

describe('errorText', () => {
  it.each([
    [undefined, 'Something went wrong.'],
    [null, 'Something went wrong.'],
    ['session expired', 'session expired'],
    [new Error('cannot reach x'), 'cannot reach x'],
    [{ message: '' }, '[object Object]'],
    [42, '42'],
  ])('%j → %s', (err, want) => {
    expect(errorText(err)).toBe(want);
  });
});
