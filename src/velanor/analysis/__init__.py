"""Analysis layers shared by the studies: parameter distributions and sensitivity engines."""
