# The configure flags of the program's FFmpeg libraries, as one bash array.
# Sourced by tools/setup.sh, which builds with them, and by the benches' peer
# build (bench/build_peer_ffmpeg.sh), so the two read them the same way bash does.
# shellcheck shell=bash disable=SC2034
ffmpeg_flags=(
  --enable-shared --disable-static --disable-programs --disable-doc
  --disable-autodetect --disable-everything
  --enable-pthreads --enable-zlib --enable-libopenh264
  --enable-protocol=file,pipe
  # dv, avi and mpegps read files without a camera container (tape captures,
  # photo cameras' films, DVD cameras); mpegvideo names a program stream's pictures.
  --enable-demuxer=mov,mxf,mpegts,wav,aac,ac3,h264,hevc,image2,matroska,dv,avi,mpegps,mpegvideo
  --enable-decoder=h264,hevc,prores,dnxhd,mpeg2video,mpeg1video,aac,aac_latm,ac3,eac3,mjpeg,png
  --enable-decoder=mp1,mp2,mp3,mp1float,mp2float,mp3float,dvvideo,mpeg4,flac,alac,opus,vp9
  --enable-decoder='pcm_*'
  --enable-encoder=libopenh264,aac,prores_ks,dnxhd,mjpeg,png
  --enable-encoder='pcm_*'
  # mpeg2vob (the DVD program stream) holds DVDs' LPCM sound, which no other muxer takes.
  --enable-muxer=mp4,mov,ipod,image2,null,matroska,mpegts,mxf,mpeg2vob
  --enable-parser=h264,hevc,aac,aac_latm,ac3,mpegvideo,mjpeg,png,dnxhd
  --enable-parser=mpegaudio,mpeg4video,dvaudio,flac,opus,vp9
  # dump_extradata puts a header kept outside the stream (MPEG-4 Part 2 in MP4) into transport streams.
  --enable-bsf=h264_mp4toannexb,hevc_mp4toannexb,extract_extradata,aac_adtstoasc,dump_extradata,null
  --enable-filter=scale,format,aformat,aresample,anull,null,fps,setpts
)
