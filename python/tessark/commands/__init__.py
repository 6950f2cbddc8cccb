"""The work of each ``tessark`` command, one module per command; ``tessark.cli`` parses and dispatches."""
