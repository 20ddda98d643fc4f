// Placeholder until this piece is built; replaced by its owner.
