// The demo world's mutable state: one plain object the helpers and every command family share.
import type { Settings } from "../api/types";
import { DEFAULT_SETTINGS } from "../session/defaults";
import { randomUuid } from "./codes";
import { sampleWorld, type DemoItem } from "./sample";
import type { Args, CloudRec, Device, HardwareKeyState, MockOptions, Snapshot, SyncState, VaultRec } from "./base";

export function createDemoState(options: MockOptions) {
  // A showcase in a language without a world of its own is no showcase.
  const showcase = options.showcase && (options.showcase.lang === "it" || options.showcase.lang === "en") ? options.showcase : undefined;
  const world = sampleWorld(showcase);
  const settings: Settings = showcase
    ? { ...DEFAULT_SETTINGS, language: showcase.lang, theme: showcase.theme === "light" ? "light" : "dark", breachCheck: true }
    : { ...DEFAULT_SETTINGS };
  return {
    options,
    latencyMs: options.latencyMs ?? 0,
    seed: options.seed ?? "demo",
    showcase,
    world,
    DOCUMENTS: `${world.home}\\Documents`,
    VAULTS_FOLDER: `${world.home}\\AppData\\Roaming\\Quorel\\vaults`,
    listeners: new Map<string, Set<(payload: unknown) => void>>(),
    calls: [] as { cmd: string; args: Args }[],

    hardwareKey: (options.hardwareKey ?? "present") as HardwareKeyState,
    hardwareKeyPin: (options.hardwareKeyPin ?? null) as string | null,
    touchableKeys: Number.POSITIVE_INFINITY,
    quickUnlockOutcome: null as string | null,
    qrContent: { clipboard: null, file: null, screen: null } as Record<string, string | null>,
    screenCaptures: 0,
    vaultFileDialog: options.vaultFileDialog ?? "external",
    syncServer: options.syncServer ?? "ok",
    linkOutcome: options.linkOutcome ?? "approve",
    quickUnlockAvailable: options.quickUnlockAvailable ?? true,
    quickUnlockReason: options.quickUnlockReason ?? "not_configured",

    settings,
    installationId: (settings.installationStats ? randomUuid() : null) as string | null,

    vaults: new Map<string, VaultRec>(),
    backups: new Map<string, Snapshot>(),
    latestBackupPath: null as string | null,
    openId: null as string | null,
    recoveryId: null as string | null,
    failures: 0,
    clipboard: null as string | null,
    clipboardTimer: null as ReturnType<typeof setTimeout> | null,
    pendingQr: null as { token: string; itemId: string | null; uri: string } | null,
    externalAdded: false,

    // Account
    thisDeviceName: world.thisDevice,
    sync: {
      state: "unlinked" as SyncState,
      accountEmail: null as string | null,
      deviceId: null as string | null,
      lastContactAt: null as number | null,
    },
    devices: [] as Device[],
    linkRequest: null as { code: string; expiresAt: number; polls: number } | null,
    cloud: new Map<string, CloudRec>(),
    pausedBySupport: options.syncPausedBy === "support",

    // Every search of a large vault would sort it again; the order and the searched text change
    // only with the vault's revision, so they are kept until it moves.
    orderCache: new Map<string, { revision: number; rows: { item: DemoItem; text: string }[] }>(),
  };
}

export type DemoState = ReturnType<typeof createDemoState>;
