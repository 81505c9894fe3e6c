/** The settings window's view; its content arrives with the settings work. */
export function SettingsView() {
  return <div data-view="settings" />;
}
