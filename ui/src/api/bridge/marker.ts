/** Set on the root element by the window's script world when the command bridge is in place. */
export const BRIDGE_ATTRIBUTE = "data-quorel-bridge";

export function bridgePresent(): boolean {
  return typeof document !== "undefined" && document.documentElement.hasAttribute(BRIDGE_ATTRIBUTE);
}
