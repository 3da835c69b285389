// The sample world a demo starts with: its vault, its cloud copies and its linked account.
import { makeRecoveryCode, randomHex32, randomUuid } from "./codes";
import { DAY, dashedStamp, now } from "./base";
import type { DemoState } from "./state";
import type { StoreHelpers } from "./store";

export function seedWorld(s: DemoState & StoreHelpers & { linkThisDevice: () => void }) {
  const { newVault, snapshotOf, linkThisDevice } = s;
  if (s.seed === "demo") {
    const t = now();
    const rec = newVault(s.world.vaultName, s.world.masterPassword, s.world.secretKey, s.world.items(t));
    if (s.options.hardwareKeyActive) {
      rec.hwKeys.push({ slotId: randomHex32(), name: "YubiKey", registeredAt: t - 30 * DAY });
      rec.recoveryCode = makeRecoveryCode();
      rec.expectKey = true;
    }
    if (s.options.downgrade) rec.expectKey = true;
    if (s.options.rollback) rec.rollback = true;
    if (s.options.newDevice) rec.secretKeyStored = false;
    const daysAgo = s.options.lastBackupDaysAgo ?? (s.showcase ? 2 : undefined);
    if (daysAgo !== undefined) {
      rec.auto.lastBackupAt = t - daysAgo * DAY;
      rec.auto.lastBackupPath = `${s.DOCUMENTS}\\Quorel-${rec.info.name}-${dashedStamp(rec.auto.lastBackupAt)}.quorel-backup`;
    }
    rec.info.requiresHardwareKey = rec.hwKeys.length > 0;
    if ((s.options.cloudBackups ?? "demo") === "demo") {
      const other = s.world.otherDevice;
      [1, 2, 6].forEach((days, i) => {
        const created = t - days * DAY;
        const snap = snapshotOf(rec, "", "primary", null);
        snap.check.createdAt = created;
        const entryId = randomUuid();
        s.cloud.set(entryId, {
          entry: {
            id: entryId,
            vaultId: rec.info.id,
            createdAt: created,
            uploadedAt: created + 5,
            sizeBytes: 40_000 + 2_048 * rec.items.size,
            appVersion: "0.2.0",
            deviceName: i === 2 ? other : s.thisDeviceName,
            weekly: i === 2,
          },
          snapshot: snap,
          revision: 0,
        });
      });
    }
  } else if ((s.options.cloudBackups ?? "none") === "demo") {
    // nothing to copy without a vault
  }

  if (s.options.sync) {
    linkThisDevice();
    s.sync.state = s.options.sync;
    if (s.options.sync === "paused") s.devices[0].state = "paused";
  }
}
