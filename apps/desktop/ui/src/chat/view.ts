// How the thread view follows its end and how tall the composer is.

// Within this distance of the end the view counts as being at the end.
export const END_SLACK_PX = 40;

export interface ScrollBox {
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
}

export function atEnd(box: ScrollBox): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight < END_SLACK_PX;
}

// Whether the view keeps following the end after a scroll from `previousTop`:
// reaching the end follows again, a move up stops it, and anything else (the
// content grew under a view that was following) changes nothing.
export function followAfterScroll(following: boolean, previousTop: number, box: ScrollBox): boolean {
  if (atEnd(box)) return true;
  if (box.scrollTop < previousTop - 1) return false;
  return following;
}

export const COMPOSER_MAX_ROWS = 8;

// The composer's height for content of `contentHeight` pixels (its scroll
// height with the height unset): at least one row, at most `maxRows`; past
// that the field scrolls.
export function composerHeight(
  contentHeight: number,
  lineHeight: number,
  padding: number,
  maxRows: number = COMPOSER_MAX_ROWS,
): { height: number; scrolls: boolean } {
  const max = lineHeight * maxRows + padding;
  const min = lineHeight + padding;
  const height = Math.min(max, Math.max(min, contentHeight));
  return { height, scrolls: contentHeight > max };
}
