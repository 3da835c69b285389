import type { KeyboardEvent } from "react";

// Enter in a form's field submits it at the key itself. The browser's own submission comes later in
// the same task, after the key's press and the field's change events and a click it makes on the
// submit button: milliseconds the busy form's frame would wait for.
export function submitOnEnter(event: KeyboardEvent<HTMLFormElement>) {
  if (event.key !== "Enter" || event.nativeEvent.isComposing || event.ctrlKey || event.altKey || event.metaKey) return;
  const field = event.target;
  if (!(field instanceof HTMLInputElement) || (field.type !== "password" && field.type !== "text")) return;
  event.preventDefault();
  event.currentTarget.requestSubmit();
}
