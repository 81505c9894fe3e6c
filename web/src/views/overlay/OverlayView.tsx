/** The overlay window's view; its content arrives with the overlay work. */
export function OverlayView() {
  return <div data-view="overlay" />;
}
