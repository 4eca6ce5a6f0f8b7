// The host keys the core trusts, as the settings dialog lists and forgets them.

import { knownHosts } from "@/lib/ipc";

export const listTrustedHosts = () => knownHosts.list();
export const forgetTrustedHost = (host: string, port: number) => knownHosts.forget(host, port);
