"""Furnace thermal design: design records, combustion, walls, heat budget and its assessments."""
