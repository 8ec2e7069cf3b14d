"""`python -m tessaly ...`: the same entry as the `tessaly` command."""
from tessaly.launcher import main

main()
