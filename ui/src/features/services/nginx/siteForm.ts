// The create dialog's form: its starting values, when "Create" is enabled and the request it sends.

import type { NginxSiteRequest } from "@/types/ipc";
import { serverNamesError, siteNameError } from "../domain";

export const DEFAULT_UPSTREAM = "http://127.0.0.1:3000";

export interface SiteForm {
  name: string;
  serverName: string;
  mode: "proxy" | "static";
  proxyPass: string;
  root: string;
  issueTls: boolean;
  tlsEmail: string;
  advanced: boolean;
  advancedConfig: string;
}

export const initialSiteForm = (): SiteForm => ({
  name: "",
  serverName: "",
  mode: "proxy",
  proxyPass: DEFAULT_UPSTREAM,
  root: "",
  issueTls: false,
  tlsEmail: "",
  advanced: false,
  advancedConfig: "",
});

/** Typing a name copies it into the server name while that is blank or still the previous name. */
export function withName(form: SiteForm, name: string): SiteForm {
  const follows = form.serverName.trim() === "" || form.serverName === form.name;
  return { ...form, name, serverName: follows ? name : form.serverName };
}

/** The server-name field's error: none in the advanced mode, where the text names its own servers. */
export const serverNameFieldError = (form: SiteForm): string | null => (form.advanced ? null : serverNamesError(form.serverName));

export function canCreate(form: SiteForm, busy: boolean): boolean {
  if (busy) return false;
  if (form.name.trim() === "" || siteNameError(form.name) !== null) return false;
  if (!form.advanced && (form.serverName.trim() === "" || serverNamesError(form.serverName) !== null)) return false;
  if (form.issueTls && form.tlsEmail.trim() === "") return false;
  if (form.advanced && form.advancedConfig.trim() === "") return false;
  return true;
}

export function siteRequest(form: SiteForm): NginxSiteRequest {
  const name = form.name.trim();
  const serverName = form.serverName.trim();
  const plain = !form.advanced;
  return {
    name,
    // In the advanced mode a blank server name stays blank: the core then takes the names (and the
    // certificate's domains) from the text's own server_name.
    serverName: serverName !== "" ? serverName : form.advanced ? "" : name,
    proxyPass: plain && form.mode === "proxy" ? form.proxyPass.trim() : null,
    root: plain && form.mode === "static" ? (form.root.trim() !== "" ? form.root.trim() : `/var/www/${name}`) : null,
    enable: true,
    issueTls: form.issueTls,
    tlsEmail: form.issueTls ? form.tlsEmail.trim() : null,
    advancedConfig: form.advanced ? form.advancedConfig : null,
  };
}
