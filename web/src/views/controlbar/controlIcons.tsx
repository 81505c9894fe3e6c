// Icons of the control bar, drawn in the current text colour.
import type { ReactNode } from 'react';

function Icon({ size, children, fill = 'none' }: { size: number; children: ReactNode; fill?: string }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill}
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const HandIcon = ({ size = 20 }: { size?: number }) => (
  <Icon size={size} fill="currentColor">
    <path d="M8 11V5a1.5 1.5 0 0 1 3 0v5-6.5a1.5 1.5 0 0 1 3 0V10 5.5a1.5 1.5 0 0 1 3 0V12v-3a1.5 1.5 0 0 1 3 0v5.5A7.5 7.5 0 0 1 12.5 22h-.8a6 6 0 0 1-4.6-2.2L3.6 15.5a1.6 1.6 0 0 1 2.3-2.2L8 15z" />
  </Icon>
);

export const BoldCheckIcon = ({ size = 20 }: { size?: number }) => (
  <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={3.2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
    <path d="m5 12.5 4.5 4.5L19 7.5" />
  </svg>
);

export const BoldCrossIcon = ({ size = 20 }: { size?: number }) => (
  <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={3.2} strokeLinecap="round" aria-hidden="true" focusable="false">
    <path d="M18 6 6 18M6 6l12 12" />
  </svg>
);

export const PauseIcon = ({ size = 14 }: { size?: number }) => (
  <Icon size={size} fill="currentColor">
    <rect x="6" y="5" width="4" height="14" rx="1" />
    <rect x="14" y="5" width="4" height="14" rx="1" />
  </Icon>
);

export const PlayIcon = ({ size = 14 }: { size?: number }) => (
  <Icon size={size} fill="currentColor">
    <path d="M7 5v14l12-7z" />
  </Icon>
);

export const StopIcon = ({ size = 14 }: { size?: number }) => (
  <Icon size={size} fill="currentColor">
    <rect x="6" y="6" width="12" height="12" rx="2" />
  </Icon>
);

export const ShieldWarningIcon = ({ size = 16 }: { size?: number }) => (
  <Icon size={size}>
    <path d="M12 3 4 6v6c0 4.5 3.4 8.3 8 9 4.6-.7 8-4.5 8-9V6z" />
    <path d="M12 8v5M12 16.5v.01" />
  </Icon>
);
