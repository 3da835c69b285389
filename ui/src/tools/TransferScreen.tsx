// The import-and-export tool view: the import wizard, then the plain-text export.
import { useText } from "../i18n";
import { SettingsTile } from "../shared/SettingsTile";
import { ExportPanel } from "./ExportPanel";
import { ImportCard } from "./ImportCard";

export function TransferScreen({ onImported }: { onImported: () => void }) {
  const { t } = useText();
  return (
    <section className="tool transfer" aria-labelledby="tool-title">
      <div className="tool__content">
        <header className="set-page-head tool__head">
          <SettingsTile icon="transfer" tone="grad" />
          <div>
            <h1 id="tool-title">{t("transfer.title")}</h1>
            <p className="lead">{t("transfer.lead")}</p>
          </div>
        </header>
        <ImportCard onImported={onImported} />
        <ExportPanel />
      </div>
    </section>
  );
}
