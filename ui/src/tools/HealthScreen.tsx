// The password-health tool view: the report as a score with four counts and four lists of
// items to fix, and the breach check below it. The analysis and the lookup are the back end's.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { healthApi, itemApi } from "../api";
import type { BreachReport, ItemKind, ItemSummary } from "../api/types";
import { LOCALES, useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import type { IconName } from "../look/icons";
import { ErrorText, Notice } from "../session/ErrorText";
import { useSession } from "../session/SessionProvider";
import { ScoreRing } from "../shared/ScoreRing";
import { SettingsTile } from "../shared/SettingsTile";
import { ItemAvatar } from "../shared/ItemAvatar";
import { healthScore, type HealthReport } from "../vault/logic";

export { healthScore };

type GroupKey = "weak" | "reused" | "old" | "missingTotp";

export const HEALTH_GROUPS: readonly {
  key: GroupKey;
  title: TextKey;
  short: TextKey;
  count: TextKey;
  lead: TextKey;
  icon: IconName;
  tone: string;
}[] = [
  {
    key: "weak",
    title: "health.weak",
    short: "health.tile.weak",
    count: "health.count.weak",
    lead: "health.weakLead",
    icon: "alert",
    tone: "card",
  },
  {
    key: "reused",
    title: "health.reused",
    short: "health.tile.reused",
    count: "health.count.reused",
    lead: "health.reusedLead",
    icon: "copy",
    tone: "note",
  },
  {
    key: "old",
    title: "health.old",
    short: "health.tile.old",
    count: "health.count.old",
    lead: "health.oldLead",
    icon: "clock",
    tone: "identity",
  },
  {
    key: "missingTotp",
    title: "health.missingTotp",
    short: "health.tile.missingTotp",
    count: "health.count.missingTotp",
    lead: "health.missingTotpLead",
    icon: "shield",
    tone: "login",
  },
];

export const HEALTH_WEIGHTS: Readonly<Record<GroupKey, number>> = { weak: 1, reused: 1, old: 0.5, missingTotp: 0.5 };

export function healthVerdictKey(score: number): TextKey {
  if (score >= 90) return "health.score.excellent";
  if (score >= 70) return "health.score.good";
  if (score >= 50) return "health.score.fair";
  return "health.score.poor";
}

/** The chip colour of a score: its bands differ from the verdict's. */
export function scoreChipClass(score: number): string {
  if (score >= 70) return "chip--ok";
  return score >= 50 ? "chip--warn" : "chip--danger";
}

export interface HealthScreenProps {
  onOpenItem: (id: string) => void;
  onOpenSettings: () => void;
}

interface ItemRowProps {
  id: string;
  names: Map<string, ItemSummary>;
  chip?: string;
  onOpen: (id: string) => void;
}

// Rows are many in a large vault; a breach result or a busy flag re-renders none of them.
const ItemRow = memo(function ItemRow({ id, names, chip, onOpen }: ItemRowProps) {
  const { t } = useText();
  const item = names.get(id);
  const kind: ItemKind = item?.kind ?? "login";
  const second = item ? item.site || item.username : null;
  return (
    <li>
      <button type="button" className="health-row" onClick={() => onOpen(id)}>
        <ItemAvatar kind={kind} title={item?.title ?? "?"} />
        <span className="health-row__text">
          <span className="health-row__title">{item ? item.title : t("health.unknownItem")}</span>
          {second && <span className="health-row__sub">{second}</span>}
        </span>
        {chip && <span className="chip chip--danger">{chip}</span>}
        <Icon name="chevronRight" size="sm" />
      </button>
    </li>
  );
});

/**
 * How many of a long list to draw: a first screenful at once, then more in later tasks, so that a
 * report of thousands of rows paints at once and the rest follows without blocking the page.
 */
export function useProgressiveCount(total: number, first = 60, step = 400): number {
  const [count, setCount] = useState(first);
  useEffect(() => {
    if (count >= total) return;
    const timer = setTimeout(() => setCount((n) => n + step), 0);
    return () => clearTimeout(timer);
  }, [count, total, step]);
  return Math.min(count, total);
}

function RowList({ ids, names, onOpen }: { ids: string[]; names: Map<string, ItemSummary>; onOpen: (id: string) => void }) {
  const shown = useProgressiveCount(ids.length);
  return (
    <ul className="health-list">
      {ids.slice(0, shown).map((id) => (
        <ItemRow key={id} id={id} names={names} onOpen={onOpen} />
      ))}
    </ul>
  );
}

function ReusedGroups({ groups, names, onOpen }: { groups: string[][]; names: Map<string, ItemSummary>; onOpen: (id: string) => void }) {
  const { t } = useText();
  const shown = useProgressiveCount(groups.length, 20, 150);
  return (
    <>
      {groups.slice(0, shown).map((group, i) => (
        <div key={i} className="health-group">
          <p className="health-group__title">
            <Icon name="copy" size="sm" />
            {t("health.group", { n: i + 1, count: group.length })}
          </p>
          <RowList ids={group} names={names} onOpen={onOpen} />
        </div>
      ))}
    </>
  );
}

export function HealthScreen({ onOpenItem, onOpenSettings }: HealthScreenProps) {
  const { t, errorText, formatDate } = useText();
  const { settings } = useSession();
  const [report, setReport] = useState<HealthReport | null>(null);
  const [names, setNames] = useState<Map<string, ItemSummary>>(() => new Map());
  const [reportError, setReportError] = useState<{ code: string } | null>(null);
  const [reload, setReload] = useState(0);
  const allowed = settings.breachCheck === true;

  useEffect(() => {
    let cancelled = false;
    void Promise.all([healthApi.report(), itemApi.search("", { scope: "all" }, "title")]).then(([health, search]) => {
      if (cancelled) return;
      if (health.ok) {
        setReport(health.data);
        setReportError(null);
      } else {
        setReportError(health.error);
      }
      if (search.ok && Array.isArray(search.data)) setNames(new Map(search.data.map((row) => [row.id, row])));
    });
    return () => {
      cancelled = true;
    };
  }, [reload]);

  const score = report ? healthScore(report) : null;
  const refreshButton = (
    <button type="button" className="btn btn--secondary btn--small" onClick={() => setReload((n) => n + 1)}>
      <Icon name="update" size="sm" />
      {t("health.refresh")}
    </button>
  );

  return (
    <section className="tool health" aria-labelledby="tool-title">
      <div className="tool__content">
        <header className="set-page-head tool__head">
          <SettingsTile icon="health" tone="grad" />
          <div>
            <h1 id="tool-title">{t("health.title")}</h1>
            <p className="lead">{t("health.lead")}</p>
          </div>
        </header>
        <ErrorText text={reportError ? errorText(reportError) : null} />
        {report && (
          <>
            <div className="card health__summary">
              {score === null ? (
                <p className="hint">{t("health.noLogins")}</p>
              ) : (
                <div className="health__top">
                  <div
                    className="health__gauge"
                    role="meter"
                    aria-label={t("health.scoreLabel")}
                    aria-valuemin={0}
                    aria-valuemax={100}
                    aria-valuenow={score}
                    aria-valuetext={`${score} / 100 · ${t(healthVerdictKey(score))}`}
                  >
                    <ScoreRing value={score} className="health__ring-big" />
                  </div>
                  <div className="health__verdict">
                    <p className="health__verdict-line">
                      <span className="health__verdict-text">{t(healthVerdictKey(score))}</span>
                      <span className={`chip ${scoreChipClass(score)}`}>{score} / 100</span>
                    </p>
                    <p className="hint">{t("health.checked", { n: report.checked, date: formatDate(report.checkedAt) })}</p>
                  </div>
                  {refreshButton}
                </div>
              )}
              <ul className="health__tiles">
                {HEALTH_GROUPS.map((g) => {
                  const n = report.summary[g.key];
                  const tone = n === 0 ? "ok" : g.tone;
                  return (
                    <li key={g.key} className={`health-tile health-tile--${tone}`}>
                      <span className="health-tile__icon" aria-hidden="true">
                        <Icon name={n === 0 ? "check" : g.icon} size="sm" />
                      </span>
                      <span className="health-tile__n" aria-hidden="true">
                        {n}
                      </span>
                      <span className="health-tile__label" aria-hidden="true">
                        {t(g.short)}
                      </span>
                      <span className="visually-hidden">{t(g.count, { n })}</span>
                    </li>
                  );
                })}
              </ul>
              {score === null && <div>{refreshButton}</div>}
            </div>
            {HEALTH_GROUPS.map((g) => {
              const n = report.summary[g.key];
              const empty = g.key === "reused" ? report.reused.length === 0 : report[g.key].length === 0;
              return (
                <section key={g.key} className="card health__section" aria-labelledby={`health-${g.key}`}>
                  <h2 id={`health-${g.key}`} className="set-title">
                    <SettingsTile icon={g.icon} tone={g.tone} />
                    <span>{t(g.title)}</span>
                    <span className={`health-badge health-badge--${n === 0 ? "ok" : g.tone}`}>{n}</span>
                  </h2>
                  <p className="set-lead">{t(g.lead)}</p>
                  {empty ? (
                    <Notice tone="ok" icon="sparkle" text={t("health.none")} />
                  ) : g.key === "reused" ? (
                    <ReusedGroups groups={report.reused} names={names} onOpen={onOpenItem} />
                  ) : (
                    <RowList ids={report[g.key]} names={names} onOpen={onOpenItem} />
                  )}
                </section>
              );
            })}
          </>
        )}
        {!report && !reportError && <p className="hint">{t("app.loading")}</p>}

        <BreachCard allowed={allowed} names={names} onOpenItem={onOpenItem} onOpenSettings={onOpenSettings} />
      </div>
    </section>
  );
}

interface BreachCardProps {
  allowed: boolean;
  names: Map<string, ItemSummary>;
  onOpenItem: HealthScreenProps["onOpenItem"];
  onOpenSettings: HealthScreenProps["onOpenSettings"];
}

// The check against the breach service, run on demand; off until the setting allows it.
function BreachCard({ allowed, names, onOpenItem, onOpenSettings }: BreachCardProps) {
  const { t, lang, errorText } = useText();
  const [breach, setBreach] = useState<BreachReport | null>(null);
  const [breachError, setBreachError] = useState<{ code: string } | null>(null);
  const [checking, setChecking] = useState(false);
  const checkRunning = useRef(false);
  const gone = useRef(false);
  const numberFormat = useMemo(() => new Intl.NumberFormat(LOCALES[lang]), [lang]);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  const check = async () => {
    if (!allowed || checkRunning.current) return;
    checkRunning.current = true;
    setChecking(true);
    setBreachError(null);
    const reply = await healthApi.breachCheck();
    checkRunning.current = false;
    if (gone.current) return;
    setChecking(false);
    if (reply.ok) setBreach(reply.data);
    else setBreachError(reply.error);
  };

  return (
    <section className="card breach" aria-labelledby="breach-title">
      <h2 id="breach-title" className="set-title">
        <SettingsTile icon="globe" tone="ok" />
        {t("breach.title")}
      </h2>
      <p>{t("breach.how")}</p>
      <ol className="breach__steps">
        <li>{t("breach.step1")}</li>
        <li>{t("breach.step2")}</li>
        <li>{t("breach.step3")}</li>
      </ol>
      <p className="breach__privacy">
        <Icon name="lock" size="sm" />
        <span>{t("breach.privacy")}</span>
      </p>
      {!allowed && (
        <p className="notice notice--info notice--icon">
          <Icon name="info" size="sm" />
          <span>
            {t("breach.disabled")}{" "}
            <button type="button" className="btn btn--link" onClick={onOpenSettings}>
              {t("breach.openSettings")}
            </button>
          </span>
        </p>
      )}
      <div className="actions actions--start">
        <button type="button" className="btn btn--primary" disabled={!allowed || checking} onClick={() => void check()}>
          <Icon name="shieldCheck" size="sm" />
          {checking ? t("breach.checking") : t("breach.check")}
        </button>
      </div>
      <ErrorText text={breachError ? (breachError.code === "io" ? t("breach.network") : errorText(breachError)) : null} />
      {breach &&
        (breach.breached.length === 0 ? (
          <Notice tone="ok" icon="shieldCheck" role="status" text={t("breach.clean", { n: breach.checked })} />
        ) : (
          <div role="status">
            <Notice tone="warn" text={t("breach.found", { n: breach.breached.length, checked: breach.checked })} />
            <ul className="health-list">
              {breach.breached.map((hit) => (
                <ItemRow
                  key={hit.id}
                  id={hit.id}
                  names={names}
                  chip={t("breach.count", { n: numberFormat.format(hit.count) })}
                  onOpen={onOpenItem}
                />
              ))}
            </ul>
          </div>
        ))}
    </section>
  );
}
