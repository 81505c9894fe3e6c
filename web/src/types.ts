/** The account as the core reports it; email and name are empty when signed out. */
export interface AccountState {
  signed_in: boolean;
  email: string;
  name: string;
  server: boolean;
}

/** A newer published version of the program. */
export interface Update {
  version: string;
  notes: string;
}

/** Permission flags of systems that need them; null on the others. */
export interface PermissionStatus {
  accessibility: boolean;
  screen_recording: boolean;
}
