// The hardware-key protection of the open vault: turn on, add a backup key, remove a key,
// turn off, make a new recovery code. The key work is the back end's.
import { useEffect, useState } from "react";
import { securityApi, vaultApi, type ApiError, type HardwareKeyInfo, type HardwareKeyStatus } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { useSession } from "../session/SessionProvider";
import { ConfirmStrip } from "./ConfirmStrip";
import { SettingsTile } from "./SettingsTile";
import { HardwareKeyForm, RecoveryCodePanel, type HardwareKeyFormValues } from "./TouchPrompt";

export const HARDWARE_KEY_TOUCHES = { enable: 2, add: 3, remove: 1, disable: 1, newCode: 1 } as const;

type Mode =
  | { kind: "idle" }
  | { kind: "enable-confirm" }
  | { kind: "enable" }
  | { kind: "code"; code: string; then: "enabled" | "new-code" }
  | { kind: "next-steps" }
  | { kind: "add" }
  | { kind: "remove-confirm"; key: HardwareKeyInfo; label: string }
  | { kind: "remove"; key: HardwareKeyInfo; label: string }
  | { kind: "disable-confirm" }
  | { kind: "disable" }
  | { kind: "new-code" };

export interface HardwareKeyCardProps {
  vaultId?: string;
  headingLevel?: number;
  onBlockingChange?: (blocking: boolean) => void;
  onStatusChange?: (status: HardwareKeyStatus) => void;
}

export function HardwareKeyCard({ vaultId, headingLevel = 2, onBlockingChange, onStatusChange }: HardwareKeyCardProps) {
  const { t, errorText } = useText();
  const { refreshVaults } = useSession();
  const [status, setStatus] = useState<HardwareKeyStatus | null>(null);
  const [loadError, setLoadError] = useState<ApiError | null>(null);
  const [mode, setMode] = useState<Mode>({ kind: "idle" });
  const [success, setSuccess] = useState<string | null>(null);
  const Title = headingLevel === 2 ? "h2" : "h3";
  const Sub = headingLevel === 2 ? "h3" : "h4";

  useEffect(() => {
    let gone = false;
    void securityApi.status().then((reply) => {
      if (gone) return;
      if (reply.ok) setStatus(reply.data);
      else setLoadError(reply.error);
    });
    return () => {
      gone = true;
    };
  }, []);

  const blocking = mode.kind !== "idle" && mode.kind !== "next-steps";
  useEffect(() => onBlockingChange?.(blocking), [blocking, onBlockingChange]);

  const adopt = (next: HardwareKeyStatus) => {
    setStatus(next);
    onStatusChange?.(next);
    void refreshVaults();
  };
  const start = (next: Mode) => {
    setSuccess(null);
    setMode(next);
  };

  const head = (
    <div className="hwkey__head">
      <Title className="set-title">
        <SettingsTile icon="hardwareKey" tone="identity" />
        {t("hwkey.title")}
      </Title>
      {status && (
        <span className={`chip${status.active ? " chip--ok" : ""}`} aria-hidden="true">
          {status.active ? t("hwkey.chipOn") : t("hwkey.chipOff")}
        </span>
      )}
    </div>
  );
  if (!status) {
    return (
      <section className="card hwkey" aria-busy={loadError ? undefined : true}>
        {head}
        {loadError ? <ErrorText text={errorText(loadError)} /> : <p className="hint">{t("app.loading")}</p>}
      </section>
    );
  }

  return (
    <section className="card hwkey">
      {head}
      <p>{t("hwkey.what")}</p>
      <p className="notice notice--warn notice--icon">
        <Icon name="alert" size="sm" />
        <span>{t("hwkey.risk")}</span>
      </p>
      <p className="hint">{t("hwkey.limits")}</p>
      <p className={`hwkey__status${status.active ? " hwkey__status--on" : ""}`}>
        <span className="hwkey__dot" aria-hidden="true">
          <Icon name={status.active ? "shieldCheck" : "shield"} size="sm" />
        </span>
        {status.active ? t("hwkey.statusOn") : t("hwkey.statusOff")}
      </p>
      {status.active && <p className="notice notice--info">{t("hwkey.kitWarning")}</p>}
      {!status.supported && !status.active && (
        <p className="notice notice--warn">
          {t("hwkey.unsupported")}
          {status.reason ? ` ${t(`hwkey.reason.${status.reason}` as "hwkey.reason.os")}` : ""}
        </p>
      )}
      {status.active && (
        <HardwareKeyList
          status={status}
          sub={Sub}
          blocking={blocking}
          onRemove={(key, name) => start({ kind: "remove-confirm", key, label: name })}
        />
      )}
      <div aria-live="polite">
        {success && (
          <p className="notice notice--ok notice--icon">
            <Icon name="check" size="sm" />
            <span>{success}</span>
          </p>
        )}
      </div>
      {!blocking && <HardwareKeyActions status={status} onStart={start} />}
      <HardwareKeyStep
        mode={mode}
        status={status}
        vaultId={vaultId}
        headingLevel={headingLevel}
        setMode={setMode}
        setStatus={setStatus}
        setSuccess={setSuccess}
        adopt={adopt}
      />
    </section>
  );
}

interface HardwareKeyStepProps {
  mode: Mode;
  status: HardwareKeyStatus;
  vaultId?: string;
  headingLevel: number;
  setMode: (mode: Mode) => void;
  setStatus: (update: (s: HardwareKeyStatus | null) => HardwareKeyStatus | null) => void;
  setSuccess: (text: string) => void;
  adopt: (next: HardwareKeyStatus) => void;
}

// The step in progress under the card: a confirmation, a form that needs the key, a new code.
function HardwareKeyStep({ mode, status, vaultId, headingLevel, setMode, setStatus, setSuccess, adopt }: HardwareKeyStepProps) {
  const { t } = useText();
  const Sub = headingLevel === 2 ? "h3" : "h4";
  const idle = () => setMode({ kind: "idle" });
  const run = async (
    work: () => Promise<{ ok: true; data: unknown } | { ok: false; error: ApiError }>,
    done: (data: unknown) => void,
  ): Promise<ApiError | void> => {
    const reply = await work();
    if (!reply.ok) return reply.error;
    done(reply.data);
  };

  switch (mode.kind) {
    case "enable-confirm":
    case "disable-confirm":
    case "remove-confirm":
      return <HardwareKeyConfirm mode={mode} onCancel={idle} onConfirm={setMode} />;
    case "enable":
      return (
        <HardwareKeyForm
          lead={t("hwkey.enableLead")}
          withName
          submitLabel={t("hwkey.enableSubmit")}
          touches={HARDWARE_KEY_TOUCHES.enable}
          onCancel={idle}
          onSubmit={(v: HardwareKeyFormValues) =>
            run(
              () => securityApi.enable(v.password, v.name, v.pin),
              (data) => {
                const result = data as { status: HardwareKeyStatus; recoveryCode: string };
                adopt(result.status);
                setMode({ kind: "code", code: result.recoveryCode, then: "enabled" });
              },
            )
          }
        />
      );
    case "add":
      return (
        <HardwareKeyForm
          lead={t("hwkey.addLead")}
          withName
          submitLabel={t("hwkey.addSubmit")}
          touches={HARDWARE_KEY_TOUCHES.add}
          onCancel={idle}
          onSubmit={(v) =>
            run(
              () => securityApi.add(v.password, v.name, v.pin),
              (data) => {
                adopt(data as HardwareKeyStatus);
                setSuccess(t("hwkey.added"));
                idle();
              },
            )
          }
        />
      );
    case "remove":
      return (
        <HardwareKeyForm
          lead={t("hwkey.removeConfirm", { name: mode.label })}
          submitLabel={t("hwkey.removeSubmit")}
          danger
          touches={HARDWARE_KEY_TOUCHES.remove}
          onCancel={idle}
          onSubmit={(v) =>
            run(
              () => securityApi.remove(mode.key.slotId, v.password, v.pin),
              (data) => {
                adopt(data as HardwareKeyStatus);
                setSuccess(t("hwkey.removed"));
                idle();
              },
            )
          }
        />
      );
    case "disable":
      return (
        <HardwareKeyForm
          lead={t("hwkey.disableConfirm")}
          submitLabel={t("hwkey.disableSubmit")}
          danger
          touches={HARDWARE_KEY_TOUCHES.disable}
          onCancel={idle}
          onSubmit={(v) =>
            run(
              () => securityApi.disable(v.password, v.pin),
              (data) => {
                adopt(data as HardwareKeyStatus);
                setSuccess(t("hwkey.disabled"));
                idle();
              },
            )
          }
        />
      );
    case "new-code":
      return (
        <HardwareKeyForm
          lead={t("hwkey.newCodeLead")}
          submitLabel={t("hwkey.newCodeSubmit")}
          touches={status.active ? HARDWARE_KEY_TOUCHES.newCode : 0}
          onCancel={idle}
          onSubmit={(v) =>
            run(
              () => securityApi.createRecoveryCode(v.password, v.pin),
              (data) => {
                setStatus((s) => (s ? { ...s, recoveryCode: true } : s));
                setMode({ kind: "code", code: (data as { recoveryCode: string }).recoveryCode, then: "new-code" });
              },
            )
          }
        />
      );
    case "code":
      return (
        <RecoveryCodePanel
          code={mode.code}
          headingLevel={headingLevel === 2 ? 3 : 4}
          continueLabel={t("hwkey.continue")}
          onDone={() => {
            if (mode.then === "enabled") {
              setSuccess(t("hwkey.enabled"));
              setMode({ kind: "next-steps" });
            } else idle();
          }}
        />
      );
    case "next-steps":
      return <HardwareKeyNextSteps sub={Sub} vaultId={vaultId} />;
  }
  return null;
}

type ConfirmMode = Extract<Mode, { kind: "enable-confirm" | "disable-confirm" | "remove-confirm" }>;

function HardwareKeyConfirm({ mode, onCancel, onConfirm }: { mode: ConfirmMode; onCancel: () => void; onConfirm: (next: Mode) => void }) {
  const { t } = useText();
  return (
    <ConfirmStrip
      text={
        mode.kind === "enable-confirm"
          ? t("hwkey.enableConfirm")
          : mode.kind === "disable-confirm"
            ? t("hwkey.disableConfirm")
            : t("hwkey.removeConfirm", { name: mode.label })
      }
      cancelLabel={t("common.cancel")}
      confirmLabel={t("hwkey.continue")}
      workingLabel={t("common.working")}
      busy={false}
      onCancel={onCancel}
      onConfirm={() =>
        onConfirm(
          mode.kind === "enable-confirm"
            ? { kind: "enable" }
            : mode.kind === "disable-confirm"
              ? { kind: "disable" }
              : { ...mode, kind: "remove" },
        )
      }
    />
  );
}

// After turning the protection on: what to do next, with the Emergency Kit at hand.
function HardwareKeyNextSteps({ sub: Sub, vaultId }: { sub: "h3" | "h4"; vaultId?: string }) {
  const { t, errorText } = useText();
  const [kitMessage, setKitMessage] = useState<string | null>(null);
  return (
    <div className="hwkey__next">
      <Sub className="hwkey__subtitle">{t("hwkey.nextSteps")}</Sub>
      <ol className="hwkey__steps">
        <li>{t("hwkey.nextBackupKey")}</li>
        <li>{t("hwkey.nextBackup")}</li>
        <li>{t("hwkey.nextKit")}</li>
      </ol>
      {vaultId && (
        <button
          type="button"
          className="btn btn--secondary"
          onClick={() => {
            setKitMessage(null);
            void vaultApi.saveEmergencyKit(vaultId).then((reply) => {
              if (reply.ok) setKitMessage(t("firstRun.secretKey.kitSaved", { path: reply.data.path }));
              else if (reply.error.code !== "cancelled") setKitMessage(errorText(reply.error));
            });
          }}
        >
          <Icon name="download" size="sm" />
          {t("backup.kitButton")}
        </button>
      )}
      <p role="status">{kitMessage}</p>
    </div>
  );
}

function HardwareKeyList({
  status,
  sub: Sub,
  blocking,
  onRemove,
}: {
  status: HardwareKeyStatus;
  sub: "h3" | "h4";
  blocking: boolean;
  onRemove: (key: HardwareKeyInfo, label: string) => void;
}) {
  const { t, formatDate } = useText();
  const label = (key: HardwareKeyInfo, i: number) => key.name ?? t("hwkey.keyDefault", { n: i + 1 });
  return (
    <>
      <Sub className="hwkey__subtitle">{t("hwkey.keys")}</Sub>
      <ul className="hwkey__list">
        {status.keys.map((key, i) => (
          <li key={key.slotId} className="hwkey__item">
            <span className={`avatar avatar--identity${i === 0 ? " avatar--lit" : ""}`} aria-hidden="true">
              <Icon name="hardwareKey" />
            </span>
            <span className="hwkey__name">{label(key, i)}</span>
            {key.registeredAt !== null && <span className="hint">{t("hwkey.registeredAt", { date: formatDate(key.registeredAt) })}</span>}
            {status.keys.length > 1 && (
              <button
                type="button"
                className="btn btn--ghost btn--small"
                aria-label={t("hwkey.removeLabel", { name: label(key, i) })}
                disabled={blocking}
                onClick={() => onRemove(key, label(key, i))}
              >
                <Icon name="trash" size="sm" />
                {t("hwkey.remove")}
              </button>
            )}
          </li>
        ))}
      </ul>
      {status.keys.length === 1 && <p className="notice notice--warn">{t("hwkey.onlyKey")}</p>}
      {status.keys.length >= status.maxKeys && <p className="hint">{t("hwkey.maxKeys", { n: status.maxKeys })}</p>}
      <p className={`hwkey__recovery${status.recoveryCode ? "" : " hwkey__recovery--missing"}`}>
        <Icon name="recovery" size="sm" />
        {status.recoveryCode ? t("hwkey.recoveryPresent") : t("hwkey.recoveryMissing")}
      </p>
    </>
  );
}

function HardwareKeyActions({ status, onStart }: { status: HardwareKeyStatus; onStart: (next: Mode) => void }) {
  const { t } = useText();
  return (
    <div className="actions actions--start hwkey__actions">
      {status.active ? (
        <>
          {status.keys.length < status.maxKeys && (
            <button type="button" className="btn btn--primary" onClick={() => onStart({ kind: "add" })}>
              <Icon name="plus" size="sm" />
              {t("hwkey.add")}
            </button>
          )}
          <button type="button" className="btn btn--secondary" onClick={() => onStart({ kind: "new-code" })}>
            <Icon name="recovery" size="sm" />
            {t("hwkey.newCode")}
          </button>
          <button type="button" className="btn btn--ghost" onClick={() => onStart({ kind: "disable-confirm" })}>
            {t("hwkey.disable")}
          </button>
        </>
      ) : (
        <button type="button" className="btn btn--primary" disabled={!status.supported} onClick={() => onStart({ kind: "enable-confirm" })}>
          <Icon name="hardwareKey" size="sm" />
          {t("hwkey.enable")}
        </button>
      )}
    </div>
  );
}
