/** The controlbar window's view; its content arrives with the controlbar work. */
export function ControlBarView() {
  return <div data-view="controlbar" />;
}
