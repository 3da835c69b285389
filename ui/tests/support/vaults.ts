import type { VaultInfo } from "../../src/api/types";

/** A vault row as the vault list gives it: "Personal", readable, no quick unlock, no key. */
export const vaultInfo = (over: Partial<VaultInfo> = {}): VaultInfo => ({
  id: "v1",
  name: "Personal",
  path: "/v/Personal.quorel",
  quickUnlockEnabled: false,
  requiresHardwareKey: false,
  external: false,
  ...over,
});
