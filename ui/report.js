// Placeholder until the page is written.
