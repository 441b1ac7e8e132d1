import sys

from quillex.cli import main

sys.exit(main())
