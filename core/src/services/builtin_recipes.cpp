// The nine recipes the program carries. The texts are read by the same parser as the folder's files.
//
// Vendor downloads (Docker's key, NodeSource's setup script) go to a file first and are used only when
// curl succeeded: under `set -e` a pipeline's status is its last command's and dash has no pipefail,
// so `curl … | sudo …` would carry on after a failed download. Only https is accepted, redirects
// included. The ufw recipe also allows the port the session came in on before it enables the firewall,
// and enables it only once the allowance for that port succeeded.
#include "services/builtin_recipes.hpp"

namespace kavrin::recipes {

namespace {

constexpr const char* kDocker = R"yaml(id: docker
name: Docker Engine
version: 1
summary: Container runtime with the Compose plugin
category: runtime
configPaths:
  - /etc/docker/daemon.json
detect: |
  if command -v docker >/dev/null 2>&1; then
    docker --version 2>/dev/null || echo docker
    exit 0
  fi
  exit 1
health: |
  docker info >/dev/null 2>&1
install:
  - name: Install prerequisites
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get update -qq
      sudo apt-get install -y -qq ca-certificates curl gnupg
  - name: Add Docker apt repository
    when: '! test -f /etc/apt/keyrings/docker.gpg'
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo install -m 0755 -d /etc/apt/keyrings
      kv_key=$(mktemp)
      trap 'rm -f "$kv_key"' EXIT
      curl -fsSL --proto '=https' --tlsv1.2 -o "$kv_key" https://download.docker.com/linux/ubuntu/gpg
      sudo gpg --dearmor --yes -o /etc/apt/keyrings/docker.gpg "$kv_key"
      sudo chmod a+r /etc/apt/keyrings/docker.gpg
      . /etc/os-release
      echo "deb [arch=$(dpkg --print-architecture) signed-by=/etc/apt/keyrings/docker.gpg] https://download.docker.com/linux/ubuntu ${VERSION_CODENAME} stable" | sudo tee /etc/apt/sources.list.d/docker.list >/dev/null
  - name: Install Docker Engine and Compose
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get update -qq
      sudo apt-get install -y -qq docker-ce docker-ce-cli containerd.io docker-buildx-plugin docker-compose-plugin
      sudo systemctl enable --now docker
  - name: Allow current user to use Docker
    run: |
      sudo usermod -aG docker "$USER" || true
      echo "Log out and back in (or reconnect) for group membership to apply."
uninstall:
  - name: Stop Docker
    required: false
    run: |
      sudo systemctl disable --now docker || true
  - name: Remove Docker packages
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get remove -y -qq docker-ce docker-ce-cli containerd.io docker-buildx-plugin docker-compose-plugin || true
      sudo apt-get autoremove -y -qq || true
)yaml";

// nginx -v writes its version to standard error, so detect merges the streams here where the
// Docker recipe discards that one. The verify step has no fallback, so a configuration nginx -t
// rejects fails the step, even though the service was already started before it. In uninstall each
// command ends in || true, so a unit or package already gone does not stop the rest. Packages are
// removed, not purged, which leaves their configuration files under /etc.
constexpr const char* kNginx = R"yaml(id: nginx
name: Nginx
version: 1
summary: Reverse proxy and static web server
category: web
ports: [80, 443]
configPaths:
  - /etc/nginx/nginx.conf
  - /etc/nginx/sites-available
  - /etc/nginx/sites-enabled
detect: |
  if command -v nginx >/dev/null 2>&1; then
    nginx -v 2>&1 || echo nginx
    exit 0
  fi
  exit 1
health: |
  systemctl is-active --quiet nginx
install:
  - name: Install Nginx
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get update -qq
      sudo apt-get install -y -qq nginx
      sudo systemctl enable --now nginx
  - name: Verify configuration
    run: |
      sudo nginx -t
uninstall:
  - name: Stop and remove Nginx
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo systemctl disable --now nginx || true
      sudo apt-get remove -y -qq nginx nginx-common || true
      sudo apt-get autoremove -y -qq || true
)yaml";

// Detect looks for the client first, then for a server unit, so a server without psql on the
// search path is still found. There grep decides the answer, not systemctl's own status, and the
// quotes keep the shell from expanding the unit pattern against file names. Health has two tests
// because Debian's packaging runs each cluster as an instance of postgresql@, next to the umbrella
// postgresql unit. The status query runs as the postgres system user, whom the default peer
// authentication lets in without a password. Removing the packages leaves the databases on disk.
constexpr const char* kPostgresql = R"yaml(id: postgresql
name: PostgreSQL
version: 1
summary: Relational database server
category: database
ports: [5432]
configPaths:
  - /etc/postgresql
detect: |
  if command -v psql >/dev/null 2>&1; then
    psql --version 2>/dev/null || echo postgresql
    exit 0
  fi
  if systemctl list-unit-files 'postgresql*' 2>/dev/null | grep -q postgresql; then
    echo postgresql
    exit 0
  fi
  exit 1
health: |
  systemctl is-active --quiet postgresql || systemctl is-active --quiet postgresql@*
install:
  - name: Install PostgreSQL
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get update -qq
      sudo apt-get install -y -qq postgresql postgresql-contrib
      sudo systemctl enable --now postgresql
  - name: Show cluster status
    required: false
    run: |
      sudo -u postgres psql -c 'SELECT version();' || true
uninstall:
  - name: Stop and remove PostgreSQL
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo systemctl disable --now postgresql || true
      sudo apt-get remove -y -qq postgresql postgresql-contrib || true
      sudo apt-get autoremove -y -qq || true
)yaml";

// Health accepts either unit name, since the service is called redis-server on Debian-based
// systems and redis on others; install and uninstall use the Debian name, in line with apt-get.
// The ping is tried as the login user, then as root, and ends in || true, so it only adds a line
// to the log and cannot fail the install.
constexpr const char* kRedis = R"yaml(id: redis
name: Redis
version: 1
summary: In-memory data store
category: database
ports: [6379]
configPaths:
  - /etc/redis/redis.conf
detect: |
  if command -v redis-server >/dev/null 2>&1; then
    redis-server --version 2>/dev/null || echo redis
    exit 0
  fi
  exit 1
health: |
  systemctl is-active --quiet redis-server || systemctl is-active --quiet redis
install:
  - name: Install Redis
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get update -qq
      sudo apt-get install -y -qq redis-server
      sudo systemctl enable --now redis-server
  - name: Ping Redis
    required: false
    run: |
      redis-cli ping || sudo redis-cli ping || true
uninstall:
  - name: Stop and remove Redis
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo systemctl disable --now redis-server || true
      sudo apt-get remove -y -qq redis-server || true
      sudo apt-get autoremove -y -qq || true
)yaml";

// The major version stands in the setup address and in the summary, so both change together. The
// script is run with bash, which it is written for, and -E asks sudo to keep the exported
// DEBIAN_FRONTEND for the apt calls inside it. The second step runs no apt-get update because the
// setup script refreshes the package lists itself. Its last two lines have no fallback: a missing
// node or npm fails the step, matching what health asks for. Uninstall deletes nodesource.list, so
// the when test of a later install holds again and the repository is set up anew.
constexpr const char* kNode = R"yaml(id: node
name: Node.js
version: 1
summary: Node.js 22 LTS runtime (NodeSource)
category: runtime
detect: |
  if command -v node >/dev/null 2>&1; then
    node --version 2>/dev/null || echo node
    exit 0
  fi
  exit 1
health: |
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1
install:
  - name: Add NodeSource repository
    when: '! test -f /etc/apt/sources.list.d/nodesource.list'
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get update -qq
      sudo apt-get install -y -qq ca-certificates curl gnupg
      kv_setup=$(mktemp)
      trap 'rm -f "$kv_setup"' EXIT
      curl -fsSL --proto '=https' --tlsv1.2 -o "$kv_setup" https://deb.nodesource.com/setup_22.x
      sudo -E bash "$kv_setup"
  - name: Install Node.js
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get install -y -qq nodejs
      node --version
      npm --version
uninstall:
  - name: Remove Node.js
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get remove -y -qq nodejs || true
      sudo rm -f /etc/apt/sources.list.d/nodesource.list || true
      sudo apt-get autoremove -y -qq || true
)yaml";

// Health asks for pip through python3 -m pip, which proves that this very interpreter can load it;
// a pip command on the search path could belong to another one. Uninstall leaves python3 in place
// because system tools depend on it, so detect still succeeds afterwards. build-essential stays
// too, as other software may be compiled with it.
constexpr const char* kPython = R"yaml(id: python
name: Python
version: 1
summary: Python 3 + pip + venv tooling
category: runtime
detect: |
  if command -v python3 >/dev/null 2>&1; then
    python3 --version 2>/dev/null || echo python3
    exit 0
  fi
  exit 1
health: |
  command -v python3 >/dev/null 2>&1 && python3 -m pip --version >/dev/null 2>&1
install:
  - name: Install Python 3 toolchain
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get update -qq
      sudo apt-get install -y -qq python3 python3-pip python3-venv python3-dev build-essential
      python3 --version
      python3 -m pip --version || true
uninstall:
  - name: Remove Python tooling packages
    run: |
      export DEBIAN_FRONTEND=noninteractive
      # Keep the distro python3 binary; only drop the extras we added.
      sudo apt-get remove -y -qq python3-pip python3-venv python3-dev || true
      sudo apt-get autoremove -y -qq || true
)yaml";

// The nginx plugin package is not optional: issue_command in services/certbot.cpp passes --nginx,
// which certbot refuses without it. Certbot is no daemon, so health can only ask whether the
// command exists. Listing needs root because the certificate folders are closed to other users.
// Uninstall leaves /etc/letsencrypt, so issued certificates and keys outlive the package.
constexpr const char* kCertbot = R"yaml(id: certbot
name: Certbot
version: 1
summary: Let's Encrypt TLS certificates (nginx plugin)
category: security
configPaths:
  - /etc/letsencrypt
detect: |
  if command -v certbot >/dev/null 2>&1; then
    certbot --version 2>/dev/null || echo certbot
    exit 0
  fi
  exit 1
health: |
  command -v certbot >/dev/null 2>&1
install:
  - name: Install Certbot with Nginx plugin
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get update -qq
      sudo apt-get install -y -qq certbot python3-certbot-nginx
  - name: List certificates
    required: false
    run: |
      sudo certbot certificates || true
uninstall:
  - name: Remove Certbot
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get remove -y -qq certbot python3-certbot-nginx || true
      sudo apt-get autoremove -y -qq || true
)yaml";

// ufw denies incoming traffic by default once enabled, so the allowances must come first or the
// session's server would lock out new logins. The OpenSSH profile exists only where its package
// put it, hence the fallback to 22/tcp. The fourth word of SSH_CONNECTION is the server's port:
// with 2222, kv_ok drops back to 0 and returns to 1 only if 2222/tcp is allowed. An empty,
// non-numeric or 22 value keeps the first result. The if forms keep a failed allow from ending the
// step under set -e, and --force skips the question nobody could answer.
constexpr const char* kUfw = R"yaml(id: ufw
name: UFW
version: 1
summary: Uncomplicated Firewall
category: security
configPaths:
  - /etc/ufw
detect: |
  if command -v ufw >/dev/null 2>&1; then
    ufw version 2>/dev/null | head -1 || echo ufw
    exit 0
  fi
  exit 1
health: |
  sudo -n ufw status 2>/dev/null | grep -qi active || ufw status 2>/dev/null | grep -qi active
install:
  - name: Install UFW
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get update -qq
      sudo apt-get install -y -qq ufw
  - name: Allow SSH before enabling
    run: |
      kv_ok=0
      if sudo ufw allow OpenSSH || sudo ufw allow 22/tcp; then kv_ok=1; fi
      kv_port=$(printf '%s\n' "${SSH_CONNECTION:-}" | awk '{print $4}')
      case $kv_port in
        ''|22|*[!0-9]*) ;;
        *) kv_ok=0; if sudo ufw allow "$kv_port/tcp"; then kv_ok=1; fi ;;
      esac
      if [ "$kv_ok" != 1 ]; then
        echo "SSH could not be allowed, so the firewall stays disabled."
        exit 1
      fi
      sudo ufw --force enable
      sudo ufw status verbose
uninstall:
  - name: Disable and remove UFW
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo ufw --force disable || true
      sudo apt-get remove -y -qq ufw || true
)yaml";

// Health asks systemd about the service, since the client being installed says nothing about
// whether bans are applied. The status step needs root for the server's socket and tolerates
// failure, as the server may still be starting right after enable --now. Uninstall stops the unit
// before its package goes, and runs no autoremove, so dependencies stay installed.
constexpr const char* kFail2ban = R"yaml(id: fail2ban
name: fail2ban
version: 1
summary: Ban hosts that show malicious signs
category: security
configPaths:
  - /etc/fail2ban
detect: |
  if command -v fail2ban-client >/dev/null 2>&1; then
    fail2ban-client --version 2>/dev/null | head -1 || echo fail2ban
    exit 0
  fi
  exit 1
health: |
  systemctl is-active --quiet fail2ban
install:
  - name: Install fail2ban
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo apt-get update -qq
      sudo apt-get install -y -qq fail2ban
      sudo systemctl enable --now fail2ban
  - name: Status
    required: false
    run: |
      sudo fail2ban-client status || true
uninstall:
  - name: Stop and remove fail2ban
    run: |
      export DEBIAN_FRONTEND=noninteractive
      sudo systemctl disable --now fail2ban || true
      sudo apt-get remove -y -qq fail2ban || true
)yaml";

// Each table id repeats the id in its YAML text, and the two must stay equal. A recipe text is
// offered only through its row here. Node alone carries a notice because it runs a downloaded
// script as root; the Docker recipe downloads just a key, and apt checks the packages against it.
constexpr BuiltinRecipe kBuiltins[] = {
    {"docker", kDocker, nullptr},
    {"nginx", kNginx, nullptr},
    {"postgresql", kPostgresql, nullptr},
    {"redis", kRedis, nullptr},
    {"node", kNode,
     "Note: this install downloads NodeSource's setup script over https and runs it as root (sudo -E bash)."},
    {"python", kPython, nullptr},
    {"certbot", kCertbot, nullptr},
    {"ufw", kUfw, nullptr},
    {"fail2ban", kFail2ban, nullptr},
};

}  // namespace

// The span views a constant array of string literals, so it and the pointers in it stay valid for
// the whole run and can be read from several threads without a lock. Its length follows the table.
std::span<const BuiltinRecipe> builtin_recipes() { return kBuiltins; }

}  // namespace kavrin::recipes
