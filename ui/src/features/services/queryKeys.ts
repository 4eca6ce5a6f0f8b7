// The query keys of the web-stack and data tabs; other views mark them stale by the same keys.

export const nginxSitesKey = (sessionId: string) => ["nginx", "sites", sessionId] as const;
export const certificatesKey = (sessionId: string) => ["certbot", "certificates", sessionId] as const;
export const ufwStatusKey = (sessionId: string) => ["ufw", "status", sessionId] as const;
export const pgDatabasesKey = (sessionId: string) => ["postgres", "databases", sessionId] as const;
export const pgRolesKey = (sessionId: string) => ["postgres", "roles", sessionId] as const;
export const redisInfoKey = (sessionId: string) => ["redis", "info", sessionId] as const;
