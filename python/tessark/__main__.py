"""``python -m tessark``: the same as the ``tessark`` command."""

import sys

from tessark.cli import main

sys.exit(main())
