"""Building heating, ventilation and air conditioning: design records, solar geometry, loads and the design pipeline."""
