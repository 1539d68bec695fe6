"""python3 tools/headoffice-sim [options]"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from headoffice_sim.main import main  # noqa: E402

sys.exit(main())
