// The page keeps exactly one thing between runs: whether the checklist was put away.
const KEY = 'cv.gettingStarted';

export function checklistHidden(): boolean {
  try {
    return window.localStorage.getItem(KEY) === 'done';
  } catch {
    return false;
  }
}

export function hideChecklist(): void {
  try {
    window.localStorage.setItem(KEY, 'done');
  } catch {
    // storage refused: the list just comes back next time
  }
}
