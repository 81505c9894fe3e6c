// The two bundled families, every subset of the published packages; the
// build emits the font files next to the script, so nothing is fetched from
// another origin.
import '@fontsource/space-grotesk/400.css';
import '@fontsource/space-grotesk/500.css';
import '@fontsource/space-grotesk/600.css';
import '@fontsource/jetbrains-mono/400.css';
import '@fontsource/jetbrains-mono/500.css';
