// The demo's account: linking this device, the sync state and the cloud copies' entries.
import { errReply } from "../api/envelope";
import { randomUuid } from "./codes";
import { DAY, now, type CloudRec, type Reply, type SyncState } from "./base";
import type { DemoState } from "./state";
import type { StoreHelpers } from "./store";

export function accountHelpers(s: DemoState & StoreHelpers) {
  const { emit } = s;
  function linkThisDevice() {
    const t = now();
    s.sync = { state: "active", accountEmail: s.world.accountEmail, deviceId: randomUuid(), lastContactAt: t };
    s.devices = [
      { id: s.sync.deviceId!, name: s.thisDeviceName, platform: "windows", state: "active", linkedAt: t - 3 * DAY, lastSeenOn: t },
      { id: randomUuid(), name: s.world.otherDevice, platform: "macos", state: "active", linkedAt: t - 40 * DAY, lastSeenOn: t - 2 * DAY },
    ];
  }

  function setSyncState(state: SyncState) {
    const before = `${s.sync.state}/${s.sync.deviceId}`;
    if (state === "unlinked") {
      s.sync = { state: "unlinked", accountEmail: null, deviceId: null, lastContactAt: null };
      s.devices = [];
    } else {
      if (!s.sync.deviceId) linkThisDevice();
      s.sync.state = state;
      const mine = s.devices.find((d) => d.id === s.sync.deviceId);
      if (mine) mine.state = state === "paused" ? "paused" : "active";
    }
    if (`${s.sync.state}/${s.sync.deviceId}` !== before) emit("sync-state-changed", { ...s.sync });
  }

  function accountCheck(): Reply | null {
    if (s.syncServer === "offline") return errReply("sync_offline", "server non raggiungibile");
    if (s.syncServer === "rate_limited") return errReply("rate_limited", "troppe richieste");
    if (s.sync.state === "unlinked" || s.sync.state === "linking") return errReply("sync_not_linked", "dispositivo non collegato");
    if (s.sync.state === "revoked") return errReply("sync_device_revoked", "dispositivo scollegato");
    if (s.sync.state === "account_inactive") return errReply("sync_account_inactive", "account non attivo");
    s.sync.lastContactAt = now();
    return null;
  }

  function overview() {
    return {
      status: { ...s.sync },
      devices: s.devices.map((d) => ({ ...d, isThis: d.id === s.sync.deviceId })),
      pausedBySupport: s.sync.state === "paused" && s.pausedBySupport,
    };
  }

  function cloudEntry(rec: CloudRec) {
    const local = s.vaults.get(rec.entry.vaultId);
    return { ...rec.entry, localVaultName: local && !local.forgotten ? local.info.name : null };
  }

  return { linkThisDevice, setSyncState, accountCheck, overview, cloudEntry };
}
