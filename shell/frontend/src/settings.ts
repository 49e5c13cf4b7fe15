// Web addresses the pages open, on the host names of the shell's application
// configuration. Tests and builds for another site override them.

export interface AddressSettings {
  /** The game's official web site (the framed layout's link). */
  officialSite: string;
  /** The game's official home page that the home view frames. */
  officialHome: string;
  /** The account centre. */
  accountCentre: string;
  /** The customer-service page. */
  customerService: string;
  /** The match-record page. */
  matchRecords: string;
  /** The shared remote configuration (the login background's document lies below it). */
  remoteConfig: string;
}

export const DEFAULT_ADDRESSES: Readonly<AddressSettings> = Object.freeze({
  officialSite: 'https://ardent.vornw.com/',
  officialHome: 'https://ardent.vornw.com/',
  accountCentre: 'https://account.vornw.com/',
  customerService: 'https://kf.vornw.com/',
  matchRecords: 'https://ardent.vornw.com/record/',
  remoteConfig: 'https://config.vorncdn.com',
});

let current: AddressSettings = { ...DEFAULT_ADDRESSES };

export function addresses(): Readonly<AddressSettings> {
  return current;
}

/** Replaces some addresses; the others keep their values. */
export function overrideAddresses(changes: Partial<AddressSettings>): void {
  current = { ...current, ...changes };
}

export function resetAddresses(): void {
  current = { ...DEFAULT_ADDRESSES };
}

export const defaultInstallPath = '/opt/VornGame/ArdentHero/';
