import { useEffect, useState } from "react";

// Work that would hold back the next frame (a call that takes every core, a list's rows) is
// started once the page has drawn what was just set, so a key's effect shows at once.

// Where no frame comes (a hidden window draws none), the work is not held for ever.
const NO_FRAME_MS = 100;

/** Resolves after the page has drawn the frame that follows this call. */
export function afterPaint(): Promise<void> {
  return new Promise((resolve) => {
    const fallback = setTimeout(resolve, NO_FRAME_MS);
    // A frame's callbacks run before it is drawn; a task queued from one runs after the drawing.
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(fallback);
        resolve();
      }, 0),
    );
  });
}

/** False until the component's first frame has been drawn: what can wait for it is built after. */
export function useFirstFrameDrawn(): boolean {
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    let mounted = true;
    void afterPaint().then(() => {
      if (mounted) setDrawn(true);
    });
    return () => {
      mounted = false;
    };
  }, []);
  return drawn;
}
