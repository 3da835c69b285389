import { Icon } from "../look/Icon";
import type { IconName } from "../look/icons";

export function SettingsTile({ icon, tone }: { icon: IconName; tone: string }) {
  return (
    <span className={`set-tile set-tile--${tone}`} aria-hidden="true">
      <Icon name={icon} />
    </span>
  );
}
