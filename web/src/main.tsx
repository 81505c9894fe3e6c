import { createRoot } from 'react-dom/client';
import { App, readLabel } from './App';
import { installDragRegions, markOpaqueWindow, windowLabel } from './bridge';
import './styles/fonts';
import './styles/global.css';

const label = readLabel(windowLabel);
installDragRegions();
markOpaqueWindow();
const root = document.getElementById('root');
if (root) createRoot(root).render(<App label={label} />);
