// The core's command table as the interface knows it: every command, its
// argument keys in parameter order, "?" marking an optional one. The contract
// test checks the wrappers against this and, when the core's own table dump
// is available, this against the core.

const TABLE = `
device_hostname! :
ssh_connect: request
ssh_interactive_respond: id, answers?
ssh_disconnect: sessionId
ssh_sessions:
ssh_exec: sessionId, command
known_hosts_list:
known_hosts_trust: record
known_hosts_forget: host, port
forward_open: sessionId, request
forward_list: sessionId?
forward_close: tunnelId
local_session_open:
terminal_open: sessionId, options
terminal_write: sessionId, terminalId, data
terminal_resize: sessionId, terminalId, cols, rows
terminal_close: sessionId, terminalId
terminal_list: sessionId
shell_history: sessionId
sftp_list: sessionId, path
sftp_home: sessionId
sftp_create_directory: sessionId, path
sftp_rename: sessionId, from, to
sftp_copy: sessionId, from, to
sftp_search: sessionId, root, query, options?
sftp_stat: sessionId, path
sftp_remove: sessionId, path, recursive
sftp_set_permissions: sessionId, path, mode
sftp_read_file: sessionId, path
sftp_write_file: sessionId, path, contents
sftp_archive_create: sessionId, sources, archive
sftp_archive_extract: sessionId, archive, destination
sftp_sniff: sessionId, path
sftp_open_with: sessionId, path, application?
sftp_stage_drag: sessionId, paths
files_open_with: path, application?
files_start_os_drag!: paths
files_place_on_desktop: paths
local_list: path
local_home:
local_create_directory: path
local_rename: from, to
local_copy: from, to
local_write_text: path, contents
local_read_text: path
local_remove: path, recursive
local_sniff: path
transfer_upload: sessionId, localPaths, remoteDir
transfer_download: sessionId, remotePaths, localDir
transfer_list:
transfer_pause: transferId
transfer_resume: transferId
transfer_cancel: transferId
transfer_retry: transferId, sessionId
transfer_clear_finished:
presence_available:
presence_prompt: reason
vault_keychain_get!:
vault_keychain_set!: value
vault_keychain_clear!:
systemd_list: sessionId, filter?, scope?, sudoPassword?
systemd_search_files: sessionId, query, scope?, sudoPassword?
systemd_action: sessionId, unit, action, scope?, sudoPassword?
systemd_journal: sessionId, unit, lines?, scope?, sudoPassword?
systemd_create_unit: sessionId, template, sudoPassword?
systemd_unit_file: sessionId, unit, scope?, sudoPassword?
systemd_write_unit: sessionId, path, contents, scope?, reload?, sudoPassword?
systemd_daemon_reload: sessionId, scope?, sudoPassword?
docker_ps: sessionId, sudoPassword?
docker_logs: sessionId, containerId, tail?, sudoPassword?
docker_action: sessionId, containerId, action, sudoPassword?
docker_compose_up: sessionId, directory, sudoPassword?
docker_compose_down: sessionId, directory, sudoPassword?
docker_prune: sessionId, sudoPassword?
git_probe: sessionId
git_install: sessionId, sudoPassword?
git_parse_url!: url
git_prepare_key: sessionId, repoUrl, alias?
git_public_key: sessionId, alias
git_clone: sessionId, request
git_inspect: sessionId, path
git_pull: sessionId, path
git_restart_units: sessionId, units, sudoPassword?
process_list: sessionId, limit?, sort?
process_signal: sessionId, pid, signal, sudoPassword?
process_renice: sessionId, pid, nice, sudoPassword?
deploy_diff: sessionId, request
deploy_local_preview: localPath, excludes
deploy_start: sessionId, request
deploy_runs:
deploy_cancel: runId
deploy_clear_finished:
deploy_releases: sessionId, remotePath
deploy_rollback: sessionId, remotePath, release
files_compare: sessionId, localPath, remotePath
services_catalogue:
services_probe: sessionId
services_probe_one: sessionId, recipeId
services_install: sessionId, recipeId, sudoPassword?
services_uninstall: sessionId, recipeId, sudoPassword?
services_runs:
services_cancel: runId
services_clear_finished:
catalogue_install: recipeId, yamlBody, sha256, panelHtml?
catalogue_remove: recipeId
catalogue_list_installed:
catalogue_panel_html: recipeId
nginx_sites: sessionId
nginx_create_site: sessionId, request, sudoPassword?
nginx_set_enabled: sessionId, name, enabled, sudoPassword?
nginx_remove_site: sessionId, name, sudoPassword?
nginx_test: sessionId, sudoPassword?
nginx_reload: sessionId, sudoPassword?
nginx_read_file: sessionId, path, sudoPassword?
nginx_write_file: sessionId, path, contents, sudoPassword?
certbot_certificates: sessionId, sudoPassword?
certbot_renew: sessionId, name?, sudoPassword?
certbot_issue: sessionId, domains, email, sudoPassword?
ufw_status: sessionId, sudoPassword?
ufw_set_enabled: sessionId, enabled, sudoPassword?
ufw_add_rule: sessionId, request, sudoPassword?
ufw_delete_rule: sessionId, number, sudoPassword?
ufw_allow_ports: sessionId, ports, sudoPassword?
postgres_databases: sessionId, sudoPassword?
postgres_roles: sessionId, sudoPassword?
postgres_create_database: sessionId, request, sudoPassword?
postgres_drop_database: sessionId, name, sudoPassword?
postgres_create_role: sessionId, request, sudoPassword?
postgres_drop_role: sessionId, name, sudoPassword?
postgres_backup: sessionId, name, destination, sudoPassword?
postgres_tables: sessionId, database, sudoPassword?
postgres_preview: sessionId, database, schema, table, limit?, sudoPassword?
redis_info: sessionId, sudoPassword?
redis_flush_db: sessionId, db?, sudoPassword?
redis_scan: sessionId, db?, cursor?, pattern?, count?, sudoPassword?
redis_get: sessionId, key, db?, sudoPassword?
metrics_start: sessionId, intervalMs?, sudoPassword?
metrics_stop: sessionId
metrics_history: sessionId, hours?, limit?
ssh_config_import: path?
putty_import: path
putty_convert_ppk: path
mobaxterm_import: path
`;

export interface TableParam {
  name: string;
  optional: boolean;
}

export interface TableCommand {
  name: string;
  sync: boolean;
  params: TableParam[];
}

export const COMMAND_TABLE: TableCommand[] = TABLE.trim()
  .split("\n")
  .map((line) => {
    const [head, rest = ""] = line.split(":");
    const name = head.trim().replace(/!$/, "").trim();
    const sync = head.includes("!");
    const params = rest
      .split(",")
      .map((p) => p.trim())
      .filter(Boolean)
      .map((p) => ({ name: p.replace(/\?$/, ""), optional: p.endsWith("?") }));
    return { name, sync, params };
  });
