"""Service answers and file helpers shared by the tests of the commands that
work on the current cluster (switch, delete, refresh-token, token-login)."""

import os

TOKEN = "session-token-1"
KEY_HEADER = " " + TOKEN  # the key has an empty prefix, hence the blank


def cluster(identifier, name="web", do_not_delete=False, state="running"):
    """A Cluster as the by-id and by-name lookups answer it."""
    return {
        "identifier": identifier, "name": name, "parent_server_fqdn": "node-1.example.test",
        "group_id": "1", "description": "", "cluster_ip": None, "cpu_limit": 2.0,
        "ram_limit": 3.5, "state": state, "disk_space": 20, "kubeconfig": None, "ttl": 3600,
        "do_not_delete": do_not_delete, "created_at": "2024-05-01T10:00:00Z",
        "updated_at": None, "id": 7,
    }


def listed(identifier, name, state="running"):
    """A ClusterResponse of the listing; state None is sent as null."""
    return {
        "id": 1, "identifier": identifier, "name": name, "description": "", "cpu_limit": 2.0,
        "ram_limit": 3.5, "disk_space": 20, "state": state, "ttl": None,
        "created_at": None, "updated_at": None, "usage": [], "ssl_terminals": [],
        "do_not_delete": False,
    }


def temp_kubeconfig(identifier):
    """The scenario route of the temporary-kubeconfig operation."""
    return f"GET /provisioner//cluster/{identifier}/temp-kubeconfig"


def kubeconfig_answer(text):
    return {"json": {"kubeconfig": text, "expires_at": "2024-05-01T11:00:00Z"}}


def error_answer(status, text):
    return {"status": status, "json": text}


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def leftovers(directory):
    """Names in directory other than the expected files: temporary files left
    behind by an interrupted replacement would show here."""
    return sorted(n for n in os.listdir(directory) if n.startswith("."))


NOBODY = 65534


def as_unprivileged():
    """preexec_fn that drops root, so directory permissions bind as they do
    for users (root ignores them). None when the tests do not run as root."""
    if os.getuid() != 0:
        return None

    def drop():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    return drop


def give_to_runner(path):
    """Makes path (a file or directory) belong to whoever runs quillctl under
    as_unprivileged()."""
    if os.getuid() == 0:
        os.chown(path, NOBODY, NOBODY)
