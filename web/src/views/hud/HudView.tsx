/** The hud window's view; its content arrives with the hud work. */
export function HudView() {
  return <div data-view="hud" />;
}
