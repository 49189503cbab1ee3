"""Heat-pump design: COP maps, annual seasonal performance and ground-source borefield sizing."""
