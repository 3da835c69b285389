// The open vault's sidebar: the vault, the places and tools to go to, the health and backup status.
// Memoised: a search keystroke or a toast's tick leaves it as it is.
import { memo } from "react";
import type { ItemCounts, ItemKind, ItemSummary } from "../api/types";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import type { IconName } from "../look/icons";
import { Wordmark } from "../look/Wordmark";
import { QuickToggles } from "../session/QuickToggles";
import { useSession } from "../session/SessionProvider";
import { ScoreRing } from "../shared/ScoreRing";
import { sameNav, shortcutLabel, type AppView, type NavSelection } from "./logic";
import type { AutoBackupStatus } from "./vaultShellState";
import { UpdateNotice } from "../updates/UpdatesScreen";
import { SyncPrompt } from "../sync/SyncPrompt";

export const CATEGORY_ENTRIES: readonly { itemKind: ItemKind; label: TextKey; icon: IconName }[] = [
  { itemKind: "login", label: "nav.kind.login", icon: "login" },
  { itemKind: "note", label: "nav.kind.note", icon: "note" },
  { itemKind: "identity", label: "nav.kind.identity", icon: "identity" },
];

export type ToolView = Exclude<AppView, "items">;
export const TOOL_ENTRIES: readonly { view: ToolView; label: TextKey; icon: IconName }[] = [
  { view: "generator", label: "nav.generator", icon: "generator" },
  { view: "health", label: "nav.health", icon: "health" },
  { view: "transfer", label: "nav.transfer", icon: "transfer" },
  { view: "backup", label: "nav.backup", icon: "backup" },
  { view: "updates", label: "nav.updates", icon: "update" },
  { view: "settings", label: "nav.settings", icon: "settings" },
];

interface VaultSidebarProps {
  view: AppView;
  nav: NavSelection;
  counts: ItemCounts | null;
  folders: ItemSummary[];
  tags: string[];
  score: number | null;
  healthCurrent: boolean;
  toFix: number;
  autoBackup: AutoBackupStatus | null;
  onNav: (next: NavSelection) => void;
  onTool: (next: ToolView) => void;
}

export const VaultSidebar = memo(function VaultSidebar(props: VaultSidebarProps) {
  const { view, nav, counts, folders, tags, score, healthCurrent, toFix, autoBackup, onNav: chooseNav, onTool: chooseTool } = props;
  const { lockNow, vaults, activeVaultId, hardwareKeyDowngraded } = useSession();
  const { t, formatDate } = useText();
  const vault = vaults.find((v) => v.id === activeVaultId) ?? null;

  const navEntry = (key: string, selection: NavSelection, label: string, icon: IconName, tone: string, count: number | null) => {
    const current = view === "items" && sameNav(selection, nav);
    return (
      <li key={key}>
        <button type="button" className="nav__item" aria-current={current ? "page" : undefined} onClick={() => chooseNav(selection)}>
          <span className={`nav__swatch nav__swatch--${tone}`} aria-hidden="true">
            <Icon name={icon} size="sm" />
          </span>
          <span className="nav__label">{label}</span>
          {count !== null && (
            <span className="nav__count" aria-hidden="true">
              {count}
            </span>
          )}
        </button>
      </li>
    );
  };

  return (
    <aside className="sidebar">
      <div className="sidebar__brand">
        <Wordmark />
      </div>
      {vault && (
        <div className="vault-pill">
          <span className="tile tile--small" aria-hidden="true">
            <Icon name="lock" size="sm" />
          </span>
          <div className="vault-pill__text">
            <span className="visually-hidden">{t("nav.currentVault")}</span>
            <span className="vault-pill__name" title={vault.path}>
              {vault.name}
            </span>
            {counts && <span className="vault-pill__meta">{t("nav.vaultOpen", { n: counts.all })}</span>}
          </div>
          <button type="button" className="btn btn--ghost btn--small vault-pill__switch" onClick={lockNow}>
            {t("nav.switchVault")}
          </button>
        </div>
      )}
      <nav className="nav" aria-label={t("nav.label")}>
        <ul className="nav__list">
          {navEntry("all", { kind: "all" }, t("nav.all"), "all", "brand", counts ? counts.all : null)}
          {navEntry("favorites", { kind: "favorites" }, t("nav.favorites"), "star", "plain", counts ? counts.favorites : null)}
        </ul>
        <h2 className="nav__heading caps">{t("nav.categories")}</h2>
        <ul className="nav__list">
          {CATEGORY_ENTRIES.map((c) =>
            navEntry(c.itemKind, { kind: "type", itemKind: c.itemKind }, t(c.label), c.icon, c.itemKind, counts?.kinds[c.itemKind] ?? 0),
          )}
        </ul>
        {folders.length > 0 && (
          <>
            <h2 className="nav__heading caps">{t("nav.folders")}</h2>
            <ul className="nav__list">
              {folders.map((f) =>
                navEntry(`folder-${f.id}`, { kind: "folder", id: f.id }, f.title, "folder", "plain", counts?.folders[f.id] ?? 0),
              )}
            </ul>
          </>
        )}
        {tags.length > 0 && (
          <>
            <h2 className="nav__heading caps">{t("nav.tags")}</h2>
            <ul className="nav__list">
              {tags.map((tag) => navEntry(`tag-${tag}`, { kind: "tag", tag }, `#${tag}`, "hash", "plain", counts?.tags[tag] ?? 0))}
            </ul>
          </>
        )}
        <ul className="nav__list nav__list--trash">
          {navEntry("trash", { kind: "trash" }, t("nav.trash"), "trash", "plain", counts ? counts.trash : null)}
        </ul>
        <h2 className="nav__heading caps">{t("nav.tools")}</h2>
        <ul className="nav__list">
          {TOOL_ENTRIES.map((tool) => (
            <li key={tool.view}>
              <button
                type="button"
                className="nav__item"
                aria-current={view === tool.view ? "page" : undefined}
                onClick={() => chooseTool(tool.view)}
              >
                <span className="nav__swatch nav__swatch--plain" aria-hidden="true">
                  <Icon name={tool.icon} size="sm" />
                </span>
                <span className="nav__label">{t(tool.label)}</span>
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <div className="sidebar__status">
        <SyncPrompt />
        <button
          type="button"
          className="health-widget"
          aria-current={view === "health" ? "page" : undefined}
          onClick={() => chooseTool("health")}
        >
          <ScoreRing value={score} />
          <span className="health-widget__text">
            <span className="health-widget__title">
              {t("nav.health.title")}
              {score !== null && <span className="visually-hidden"> ({t("nav.health.score", { score })})</span>}
            </span>
            <span className="health-widget__sub">
              {!healthCurrent
                ? t("nav.health.checking")
                : score === null
                  ? t("nav.health.none")
                  : toFix > 0
                    ? t("nav.health.toFix", { n: toFix })
                    : t("nav.health.allGood")}
            </span>
          </span>
        </button>
        {hardwareKeyDowngraded && vault?.requiresHardwareKey !== true && view !== "settings" && (
          <button type="button" className="sidebar__reminder" onClick={() => chooseTool("settings")}>
            <Icon name="alert" size="sm" />
            {t("hwkey.downgradeBanner")}
          </button>
        )}
        {autoBackup?.reminderDue && view !== "backup" ? (
          <button type="button" className="sidebar__reminder" onClick={() => chooseTool("backup")}>
            <Icon name="alert" size="sm" />
            {autoBackup.lastBackupAt === null
              ? t("backup.reminderNever")
              : t("backup.reminderOld", { date: formatDate(autoBackup.lastBackupAt) })}
          </button>
        ) : (
          autoBackup?.lastBackupAt != null && (
            <p className="sidebar__last-backup hint">
              <span className="sidebar__dot" aria-hidden="true" />
              {t("nav.lastBackup")} {formatDate(autoBackup.lastBackupAt)}
            </p>
          )
        )}
        {view !== "updates" && <UpdateNotice onOpenUpdates={() => chooseTool("updates")} />}
      </div>
      <div className="sidebar__foot">
        <button
          type="button"
          className="btn btn--secondary sidebar__lock"
          title={t("nav.lockShortcut", { shortcut: shortcutLabel("L") })}
          onClick={lockNow}
        >
          <Icon name="lock" size="sm" />
          {t("nav.lock")}
        </button>
        <QuickToggles variant="sidebar" />
      </div>
    </aside>
  );
});
