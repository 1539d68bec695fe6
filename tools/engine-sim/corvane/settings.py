"""The simulator's switches, all read from the environment once at start."""
import os
from dataclasses import dataclass, field


def _float(name, default):
    raw = os.environ.get(name, "").strip()
    if not raw:
        return default
    try:
        value = float(raw)
    except ValueError:
        return default
    return value if value > 0 else default


def _flag(name):
    return os.environ.get(name, "").strip().lower() in ("1", "true", "yes", "on")


def data_root():
    root = os.environ.get("CORVANE_DATA_DIR", "")
    return os.path.abspath(root if root else "corvane-data")


@dataclass
class Settings:
    port: int = 8010
    data_root: str = field(default_factory=data_root)
    webhook_url: str = ""
    visit_seconds: float = 2.0
    visits_off: bool = False
    frame_seconds: float = 1.0
    still: bool = False
    check_seconds: float = 0.0
    answer_delay: float = 0.0
    start_delay: float = 0.0
    start_download: float = 0.0
    reject_auth: bool = False
    exit_line: str = ""
    exit_code: int = 1
    child_pidfile: str = ""
    child_detach: bool = False
    no_discovery: bool = False
    empty_embedding: bool = False
    log_requests: bool = False
    models_seconds: float = 0.0
    answered_log: str = ""

    @classmethod
    def from_env(cls):
        env = os.environ
        s = cls()
        raw_port = env.get("CORVANE_SIM_PORT", "").strip()
        if raw_port:
            s.port = int(raw_port)
        s.webhook_url = env.get("CORVANE_WEBHOOK_URL", "").strip()
        visits = env.get("CORVANE_SIM_VISIT_SECONDS", "").strip().lower()
        s.visits_off = visits == "off"
        s.visit_seconds = _float("CORVANE_SIM_VISIT_SECONDS", 2.0)
        s.frame_seconds = _float("CORVANE_SIM_FRAME_SECONDS", 1.0)
        s.still = _flag("CORVANE_SIM_STILL")
        s.check_seconds = _float("CORVANE_SIM_CHECK_SECONDS", 0.0)
        s.answer_delay = _float("CORVANE_SIM_ANSWER_DELAY", 0.0)
        s.start_delay = _float("CORVANE_SIM_START_DELAY", 0.0)
        s.start_download = _float("CORVANE_SIM_START_DOWNLOAD", 0.0)
        s.reject_auth = _flag("CORVANE_SIM_REJECT_AUTH")
        s.exit_line = env.get("CORVANE_SIM_EXIT_LINE", "").replace("\\n", "\n")
        code = env.get("CORVANE_SIM_EXIT_CODE", "").strip()
        s.exit_code = int(code) if code.lstrip("-").isdigit() else 1
        s.child_pidfile = env.get("CORVANE_SIM_CHILD_PIDFILE", "").strip()
        s.child_detach = _flag("CORVANE_SIM_CHILD_DETACH")
        s.no_discovery = env.get("CORVANE_SIM_DISCOVER", "").strip().lower() == "none"
        s.empty_embedding = _flag("CORVANE_SIM_EMPTY_EMBEDDING")
        s.log_requests = _flag("CORVANE_SIM_LOG_REQUESTS")
        s.models_seconds = _float("CORVANE_SIM_MODELS_SECONDS", 0.0)
        s.answered_log = env.get("CORVANE_SIM_ANSWERED_LOG", "").strip()
        return s

    @property
    def data_dir(self):
        return os.path.join(self.data_root, "data")

    @property
    def credentials_file(self):
        return os.path.join(self.data_dir, "api_credentials.txt")

    @property
    def cameras_file(self):
        return os.path.join(self.data_dir, "cameras.json")

    @property
    def faces_dir(self):
        return os.path.join(self.data_dir, "faces")

    @property
    def models_dir(self):
        return os.path.join(self.data_root, "models")
