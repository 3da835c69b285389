// The button that starts work the page then waits for. While the work runs it keeps the focus it
// has: a disabled button would give it up to the page, and a Tab pressed then would start again
// from the top of the page. It is announced as disabled instead and refuses to be pressed.
import { forwardRef, type ButtonHTMLAttributes, type MouseEvent } from "react";

export interface BusyButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  /** The work it started runs: the button refuses presses and says so to assistive technology. */
  busy: boolean;
}

export const BusyButton = forwardRef<HTMLButtonElement, BusyButtonProps>(function BusyButton(props, ref) {
  const { busy, disabled, className, onClick, ...rest } = props;
  const refuse = (event: MouseEvent<HTMLButtonElement>) => {
    // A submit button's press (Enter in a field of its form included) submits nothing either.
    event.preventDefault();
  };
  return (
    <button
      {...rest}
      ref={ref}
      className={busy ? `${className ?? ""} btn--busy`.trim() : className}
      disabled={busy ? undefined : disabled}
      aria-disabled={busy ? true : undefined}
      onClick={busy ? refuse : onClick}
    />
  );
});
